/*
 * Unit tests for the helpers that build a repository file list: file ids, byte-order sorting, the
 * JSON record form, request validation, and addresses for Hugging Face and ModelScope. They also
 * cover reading each platform's listing entries, following Link header paging and reading the
 * pinned revision. Everything is called directly with fixed base origins, so no network is
 * involved. The expected strings fix the exact encoding each platform receives, and the fallbacks
 * used when listing fields have the wrong type.
 */
#include "models/repository_files.hpp"

#include <gtest/gtest.h>

using namespace kembry;
using namespace kembry::models;

namespace {
// The public origins. Later cases swap in other bases to show that a base is used as given.
const RepositoryBases kBases{"https://huggingface.co", "https://www.modelscope.cn"};
}

// The first check pins one id exactly. Every id is "f-" plus 16 hex digits, 18 characters in all,
// and inputs that straddle an 8-byte length or differ in one byte must give different ids.
TEST(RepositoryFiles, IdIsSipHash13OfThePath) {
  EXPECT_EQ(repository_file_id("abc"), "f-ef09e0f4895a251d");
  // Paths longer than one 8-byte block, and ids that differ only in the tail byte count.
  EXPECT_EQ(repository_file_id("model-00001-of-00002.safetensors").size(), 18u);
  EXPECT_NE(repository_file_id("abcdefgh"), repository_file_id("abcdefg"));
  EXPECT_NE(repository_file_id("a/b"), repository_file_id("a/c"));
}

// The order is by raw bytes, so "B.txt" comes before "a" and "a" before "a/b". The two equal "a"
// entries keep their input order, which their urls show.
TEST(RepositoryFiles, SortIsStableByBytes) {
  std::vector<RepositoryFile> files;
  for (const char* p : {"b.txt", "B.txt", "a/b", "a", "a"}) files.push_back({.id = "", .path = p});
  files[3].url = "first";
  files[4].url = "second";
  sort_repository_files(files);
  std::vector<std::string> order;
  for (const auto& f : files) order.push_back(f.path);
  EXPECT_EQ(order, (std::vector<std::string>{"B.txt", "a", "a", "a/b", "b.txt"}));
  EXPECT_EQ(files[1].url, "first");
}

// The aggregate fields follow the order id, path, size, sha256, url, status, local_path. In the
// output the keys are sorted and an absent sha256 becomes null.
TEST(RepositoryFiles, RecordTextHasSevenSortedKeys) {
  RepositoryFile f{repository_file_id("abc"), "abc", 3, std::nullopt, "", "done", "/m/abc"};
  EXPECT_EQ(serialize_repository_files({f}).dump(),
            R"([{"id":"f-ef09e0f4895a251d","local_path":"/m/abc","path":"abc","sha256":null,"size_bytes":3,)"
            R"("status":"done","url":""}])");
}

// The platform must match exactly, with no case folding or trimming. The repository must be
// exactly two non-empty segments without "..". The owner keeps its leading space, while the
// revision is trimmed, including U+3000. A blank revision becomes main for Hugging Face and master
// for ModelScope.
TEST(RepositoryFiles, RequestValidation) {
  const std::string bad_platform = "不支持的模型仓库平台";
  const std::string bad_repo = "仓库名称格式无效，应为作者/模型名称";
  EXPECT_EQ(validate_repository_request("HuggingFace", "o/n", "").error(), bad_platform);
  EXPECT_EQ(validate_repository_request(" huggingface", "o/n", "").error(), bad_platform);
  for (const char* repo : {"owner/name/extra", "owner/", "/name", "owner", "a..b/name", "", "o/.."}) {
    EXPECT_EQ(validate_repository_request("modelscope", repo, "").error(), bad_repo) << repo;
  }
  auto hf = validate_repository_request("huggingface", " o/name.2b", "  ");
  ASSERT_TRUE(hf);
  EXPECT_EQ(hf->owner, " o");
  EXPECT_EQ(hf->revision, "main");
  EXPECT_EQ(validate_repository_request("modelscope", "o/n", "\u3000")->revision, "master");
  EXPECT_EQ(validate_repository_request("modelscope", "o/n", " dev ")->revision, "dev");
}

// Hugging Face keeps "/" between file path segments and percent-encodes space and "#". ModelScope
// passes the file path as a form-encoded query value, so a space becomes "+" and "/" becomes %2F.
// Owner, name and revision are each encoded as single components, so "?" or "/" inside them cannot
// change the path. A base with a path and trailing slash keeps that path without a doubled slash,
// and bases that are not usable URLs give an error.
TEST(RepositoryFiles, Addresses) {
  EXPECT_EQ(build_repository_file_url(kBases, "huggingface", "o/n", "main", "sub dir/a#b.bin").value(),
            "https://huggingface.co/o/n/resolve/main/sub%20dir/a%23b.bin?download=true");
  EXPECT_EQ(build_repository_file_url(kBases, "modelscope", "o/n", "master", "sub dir/a.bin").value(),
            "https://www.modelscope.cn/api/v1/models/o/n/repo?Revision=master&FilePath=sub+dir%2Fa.bin");
  EXPECT_EQ(build_repository_file_url(kBases, "github", "o/n", "m", "a").error(), "不支持的模型仓库平台");
  auto r = validate_repository_request("huggingface", "o/n?x", "feature/x").value();
  EXPECT_EQ(hugging_face_info_url(kBases, r).value(), "https://huggingface.co/api/models/o/n%3Fx?revision=feature%2Fx");
  EXPECT_EQ(hugging_face_tree_url(kBases, r).value(),
            "https://huggingface.co/api/models/o/n%3Fx/tree/feature%2Fx?recursive=true&expand=true");
  auto ms = validate_repository_request("modelscope", "o#/n%", "v1").value();
  EXPECT_EQ(modelscope_files_url(kBases, ms).value(),
            "https://www.modelscope.cn/api/v1/models/o%23/n%25/repo/files?Revision=v1&Recursive=True");
  RepositoryBases mirror{"https://hf-mirror.example/base/", "https://ms.example"};
  EXPECT_EQ(build_repository_file_url(mirror, "huggingface", "o/n", "r", "a").value(),
            "https://hf-mirror.example/base/o/n/resolve/r/a?download=true");
  RepositoryBases broken{"mailto:x", "not a url"};
  EXPECT_EQ(build_repository_file_url(broken, "huggingface", "o/n", "r", "a").error(), "无法构造 Hugging Face 下载地址");
  EXPECT_FALSE(build_repository_file_url(broken, "modelscope", "o/n", "r", "a"));
}

// The LFS size and oid take precedence over the plain fields, and sha256 is the oid without its
// "sha256:" prefix. Wrongly typed values fall back: a negative or fractional size gives 0, and a
// non-string oid gives no digest. Directories, empty or non-string paths and non-objects yield no
// entry.
TEST(RepositoryFiles, HuggingFaceEntries) {
  auto e = read_hugging_face_entry(json::parse(R"({"path":"m.bin","size":3,"lfs":{"size":5,"oid":"sha256:ab"}})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size_bytes, 5u);
  EXPECT_EQ(e->sha256, "ab");
  e = read_hugging_face_entry(json::parse(R"({"path":"c.json","size":3})"));
  EXPECT_EQ(e->size_bytes, 3u);
  EXPECT_EQ(e->sha256, std::nullopt);
  e = read_hugging_face_entry(json::parse(R"({"path":"x","size":-1,"lfs":{"size":1.5,"oid":7}})"));
  EXPECT_EQ(e->size_bytes, 0u);
  EXPECT_EQ(e->sha256, std::nullopt);
  for (const char* skipped : {R"({"type":"directory","path":"d"})", R"({"path":""})", R"({"path":5})", R"([1])"}) {
    EXPECT_FALSE(read_hugging_face_entry(json::parse(skipped))) << skipped;
  }
}

// A size may be a number or a decimal string with an optional "+". Negative or fractional values
// give 0. When Size is present but null, size is not consulted.
TEST(RepositoryFiles, ModelScopeEntries) {
  struct Case {
    const char* element;
    std::uint64_t size;
  } sizes[] = {{R"({"Path":"a","Size":"123"})", 123}, {R"({"Path":"a","Size":"+7"})", 7},
               {R"({"Path":"a","Size":"-1"})", 0},   {R"({"Path":"a","Size":"1.5"})", 0},
               {R"({"Path":"a","Size":1.5})", 0},    {R"({"Path":"a","size":9})", 9},
               {R"({"Path":"a","Size":null,"size":9})", 0}};
  for (const auto& c : sizes) EXPECT_EQ(read_modelscope_entry(json::parse(c.element))->size_bytes, c.size) << c.element;
  // The path falls back to Name, and an empty Sha256 stays an empty string rather than becoming
  // absent.
  auto e = read_modelscope_entry(json::parse(R"({"Name":"n.bin","Sha256":""})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->path, "n.bin");
  EXPECT_EQ(e->sha256, "");
  EXPECT_FALSE(read_modelscope_entry(json::parse(R"({"Type":"tree","Path":"d"})")));
  EXPECT_FALSE(read_modelscope_entry(json::parse(R"({"Path":null,"Name":"n"})")));  // the first present key counts
  // Data.Files is preferred, data.files is used when the former is not an array, and nullptr comes
  // back when neither shape holds an array.
  auto shapes = json::parse(R"({"Data":{"Files":[1]},"data":{"files":[2]}})");
  EXPECT_EQ(*modelscope_file_array(shapes), json::parse("[1]"));
  EXPECT_EQ(*modelscope_file_array(json::parse(R"({"Data":{"Files":{}},"data":{"files":[2]}})")), json::parse("[2]"));
  EXPECT_EQ(modelscope_file_array(json::parse(R"({"Data":[]})")), nullptr);
  EXPECT_EQ(modelscope_file_array(json::parse(R"([])")), nullptr);
}

// Only an absolute https target in angle brackets with rel next, matched case-sensitively with or
// without quotes, on the listing's own origin is followed. Relative links, another scheme, host or
// port, a bare target, and a header holding a control character all end paging. A bad next link
// does not hide a valid one after it.
TEST(RepositoryFiles, NextPageFromTheLinkHeader) {
  const std::string origin = "https://huggingface.co";
  const std::string next = "https://huggingface.co/api/models/o/n/tree/main?cursor=2";
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> next;
  } cases[] = {
      {"<" + next + ">; rel=\"next\"", next},
      {"<https://huggingface.co/p>; rel=\"prev\", <" + next + ">; rel=\"next\"", next},
      {"<" + next + ">; rel=next", next},
      {"<" + next + ">; \"rel=next\"", next},
      {"<" + next + ">; rel=\"Next\"", std::nullopt},
      {"</api/models/o/n/tree/main?cursor=2>; rel=\"next\"", std::nullopt},  // relative: paging ends
      {"<http://huggingface.co/x>; rel=\"next\"", std::nullopt},             // not https
      {"<https://evil.example/x>; rel=\"next\"", std::nullopt},              // another origin
      {"<https://huggingface.co:444/x>; rel=\"next\"", std::nullopt},
      {"<bad>; rel=\"next\", <" + next + ">; rel=\"next\"", next},
      {next + "; rel=\"next\"", std::nullopt},
      {"<" + next + ">; rel=\"next\"\x01", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_page_address(c.header, origin), c.next) << c.header.value_or("(none)");
  }
}

// The pin is the sha only when it is a non-empty string inside an object. Anything else gives
// none, and callers keep the branch name.
TEST(RepositoryFiles, PinnedRevision) {
  EXPECT_EQ(pinned_revision(json::parse(R"({"sha":"abc"})")), "abc");
  EXPECT_EQ(pinned_revision(json::parse(R"({"sha":""})")), std::nullopt);
  EXPECT_EQ(pinned_revision(json::parse(R"({"sha":1})")), std::nullopt);
  EXPECT_EQ(pinned_revision(json::parse(R"(["sha"])")), std::nullopt);
}
