/*
 * Runs list_repository_files end to end against a loopback fake that stands in for both platform
 * origins. It goes through a ListingEnvironment holding the origins, the CA file and adjustable
 * limits on pages and reply bytes. For Hugging Face the listing first requests repository info to
 * pin the revision to its sha, then walks tree pages by their Link headers; ModelScope takes one
 * request. The tests check request targets, the merged and sorted reply with its counts and total
 * size, each failure message, and that bad requests send nothing and oversized replies are cut off
 * early.
 */
#include "models/repository_listing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "tests/support/clean_env.hpp"
#include "tests/support/fake_server.hpp"

using namespace kembry;
using namespace kembry::models;
using test::Body;
using test::Response;

namespace {

struct Listing {
  test::ScopedCleanEnvironment clean_env;
  test::FakeServer fake;
  // Both platform bases point at the same fake, so the two platforms are told apart only by the
  // paths they request.
  ListingEnvironment env{{fake.origin(), fake.origin()}, fake.ca_file().string()};

  std::expected<json, std::string> run(std::string_view platform, std::string_view repo, std::string_view rev = "") {
    return list_repository_files(env, platform, repo, rev);
  }
  // Each link becomes its own Link header on the page.
  Response page(std::string body, std::vector<std::string> links = {}) {
    auto r = Response::json(std::move(body));
    for (auto& l : links) r.headers.emplace_back("Link", l);
    return r;
  }
  // The tree route for a given revision of repository o/n.
  std::string tree(std::string_view rev) { return "/api/models/o/n/tree/" + std::string(rev); }
};

// Collects file paths in reply order, which is the sorted order.
std::vector<std::string> paths_of(const json& reply) {
  std::vector<std::string> out;
  for (const auto& f : reply["files"]) out.push_back(f["path"]);
  return out;
}

}  // namespace

// Trace: " main " is trimmed for the info request, and sha abc123 then pins the tree request. Page
// one's prev link is ignored and its next link leads to /page2, which uses an unquoted rel=next;
// /page3's relative link ends paging. The directory "a" is dropped, and the files b.txt (3), a/b
// (LFS 5), B.txt (0) and a (0) give a count of 4 and a total of 8.
TEST(RepositoryListing, HuggingFacePinsTheRevisionAndFollowsNextLinks) {
  Listing l;
  l.fake.route("/api/models/o/n", Response::json(R"({"sha":"abc123"})"));
  l.fake.route(l.tree("abc123"),
               l.page(R"([{"type":"file","path":"b.txt","size":3},{"type":"directory","path":"a"}])",
                      {"<" + l.fake.url("/page2") + ">; rel=\"prev\", <" + l.fake.url("/page2") + ">; rel=\"next\""}));
  l.fake.route("/page2", l.page(R"([{"path":"a/b","size":1,"lfs":{"size":5,"oid":"sha256:ab"}},{"path":"B.txt"}])",
                                {"<" + l.fake.url("/page3") + ">; rel=next"}));
  l.fake.route("/page3", l.page(R"([{"path":"a"}])", {"</relative>; rel=\"next\""}));
  auto reply = l.run("huggingface", "o/n", " main ");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(l.fake.requests_to("/api/models/o/n").at(0).target, "/api/models/o/n?revision=main");
  EXPECT_EQ(l.fake.requests_to(l.tree("abc123")).at(0).target, l.tree("abc123") + "?recursive=true&expand=true");
  EXPECT_EQ(l.fake.requests_to("/api/models/o/n").at(0).header("User-Agent"), "Kembry/0.1 Transformers repository manager");
  EXPECT_EQ(paths_of(*reply), (std::vector<std::string>{"B.txt", "a", "a/b", "b.txt"}));
  EXPECT_EQ((*reply)["revision"], "abc123");
  EXPECT_EQ((*reply)["file_count"], 4);
  EXPECT_EQ((*reply)["total_size_bytes"], 8);
  EXPECT_EQ((*reply)["platform"], "huggingface");
  EXPECT_EQ((*reply)["files"][2]["sha256"], "ab");
  // File URLs use the pinned sha rather than the requested branch, and freshly listed files are
  // pending with no local path.
  EXPECT_EQ((*reply)["files"][2]["url"], l.fake.url("/o/n/resolve/abc123/a/b?download=true"));
  EXPECT_EQ((*reply)["files"][2]["status"], "pending");
  EXPECT_TRUE((*reply)["files"][2]["local_path"].is_null());
  EXPECT_EQ(l.fake.count("/relative"), 0u);
}

// A 404 on the info request leaves the revision as main. /self links to itself, yet it is fetched
// only once, so an address already visited ends paging.
TEST(RepositoryListing, PagingStopsAtLoopsAndForeignOrigins) {
  Listing l;
  l.fake.route("/api/models/o/n", Response::with_status(404));  // no pin: the branch stays
  l.fake.route(l.tree("main"), l.page(R"([{"path":"x"}])", {"<" + l.fake.url("/self") + ">; rel=\"next\""}));
  l.fake.route("/self", l.page(R"([{"path":"y"}])", {"<" + l.fake.url("/self") + ">; rel=\"next\""}));
  auto reply = l.run("huggingface", "o/n");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(l.fake.count("/self"), 1u);
  EXPECT_EQ((*reply)["revision"], "main");
  EXPECT_EQ(paths_of(*reply), (std::vector<std::string>{"x", "y"}));

  // A next link to another origin (here: the same host on plain HTTP or a name) is not followed.
  l.fake.route(l.tree("main"), l.page(R"([{"path":"x"}])", {"<" + l.fake.localhost_url("/elsewhere") + ">; rel=\"next\""}));
  ASSERT_TRUE(l.run("huggingface", "o/n"));
  EXPECT_EQ(l.fake.count("/elsewhere"), 0u);

  // With max_pages 3, only the empty tree page, /p/0 and /p/1 are fetched from the endless chain,
  // and each /p page adds one "f", giving a count of 2. Duplicate paths from different pages are
  // both counted.
  l.env.max_pages = 3;
  int n = 0;
  l.fake.route_prefix("/p/", [&](const test::RecordedRequest&) {
    auto r = Response::json(R"([{"path":"f"}])");
    r.headers.emplace_back("Link", "<" + l.fake.url("/p/" + std::to_string(++n)) + ">; rel=\"next\"");
    return r;
  });
  l.fake.route(l.tree("main"), l.page("[]", {"<" + l.fake.url("/p/0") + ">; rel=\"next\""}));
  auto capped = l.run("huggingface", "o/n");
  ASSERT_TRUE(capped) << capped.error();
  EXPECT_EQ((*capped)["file_count"], 2);
}

// The info reply is not JSON, which only loses the pin, so every tree request goes to main. Each
// tree failure then maps to its own message: an HTTP status, JSON that is not an array, an
// unparseable body, no file entries, and a redirect to plain HTTP reported as a connection
// failure.
TEST(RepositoryListing, HuggingFaceFailures) {
  Listing l;
  l.fake.route("/api/models/o/n", Response::text(200, "not json"));
  l.fake.route(l.tree("main"), Response::with_status(401));
  EXPECT_EQ(l.run("huggingface", "o/n").error(), "Hugging Face 返回 HTTP 401 Unauthorized，请检查仓库是否公开以及地址是否正确");
  l.fake.route(l.tree("main"), Response::json(R"({"error":"x"})"));
  EXPECT_EQ(l.run("huggingface", "o/n").error(), "Hugging Face 返回的文件清单格式不正确");
  l.fake.route(l.tree("main"), Response::text(200, "<html>"));
  EXPECT_EQ(l.run("huggingface", "o/n").error().rfind("解析 Hugging Face 文件清单失败：", 0), 0u);
  l.fake.route(l.tree("main"), Response::json(R"([{"type":"directory","path":"d"}])"));
  EXPECT_EQ(l.run("huggingface", "o/n").error(), "仓库中没有获取到文件。请确认仓库公开、版本正确，且平台接口可访问。");
  l.fake.route(l.tree("main"), Response::redirect(l.fake.http_url("/x")));
  EXPECT_EQ(l.run("huggingface", "o/n").error().rfind("连接 Hugging Face 失败：", 0), 0u);
}

// ModelScope defaults to master and needs no info request. The directory entry with Type tree is
// dropped, "+7" is read as 7, and the empty Sha256 is kept.
TEST(RepositoryListing, ModelScopeShapes) {
  Listing l;
  const std::string path = "/api/v1/models/o/n/repo/files";
  l.fake.route(path, Response::json(R"({"Data":{"Files":[{"Path":"sub dir/a.bin","Size":"+7","Sha256":""},
                                        {"Type":"tree","Path":"sub dir"}]}})"));
  auto reply = l.run("modelscope", "o/n", "");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(l.fake.requests_to(path).at(0).target, path + "?Revision=master&Recursive=True");
  EXPECT_EQ((*reply)["revision"], "master");
  EXPECT_EQ((*reply)["files"][0]["size_bytes"], 7);
  EXPECT_EQ((*reply)["files"][0]["sha256"], "");
  EXPECT_EQ((*reply)["files"][0]["url"],
            l.fake.url("/api/v1/models/o/n/repo?Revision=master&FilePath=sub+dir%2Fa.bin"));

  l.fake.route(path, Response::json(R"({"data":{"files":[{"name":"x","size":3}]}})"));
  EXPECT_EQ((*l.run("modelscope", "o/n"))["total_size_bytes"], 3);
  // A sum past the largest size stays there instead of wrapping to a small number.
  l.fake.route(path, Response::json(R"({"data":{"files":[{"name":"a","size":18446744073709551615},
                                        {"name":"b","size":"6"},{"name":"c","size":5}]}})"));
  EXPECT_EQ((*l.run("modelscope", "o/n"))["total_size_bytes"], std::numeric_limits<std::uint64_t>::max());
  l.fake.route(path, Response::json(R"({"Data":{"Files":{}}})"));
  EXPECT_EQ(l.run("modelscope", "o/n").error(), "ModelScope 文件清单格式不正确，请检查仓库地址或稍后重试");
  l.fake.route(path, Response::with_status(404));
  EXPECT_EQ(l.run("modelscope", "o/n").error(), "ModelScope 返回 HTTP 404 Not Found，请检查仓库地址");
  l.fake.route(path, Response::text(200, "{"));
  EXPECT_EQ(l.run("modelscope", "o/n").error().rfind("解析 ModelScope 文件清单失败：", 0), 0u);
}

// Platform and repository checks run before any connection, as the zero request count shows.
TEST(RepositoryListing, BadRequestsSendNothing) {
  Listing l;
  EXPECT_EQ(l.run("HuggingFace", "o/n").error(), "不支持的模型仓库平台");
  EXPECT_EQ(l.run("modelscope", "o/n/x").error(), "仓库名称格式无效，应为作者/模型名称");
  EXPECT_EQ(l.run("modelscope", "a..b/n").error(), "仓库名称格式无效，应为作者/模型名称");
  EXPECT_EQ(l.fake.total_requests(), 0u);
  // Owner and name are path segments: "?" and "#" cannot change the request.
  l.fake.route_prefix("/api/v1/models/", Response::json(R"({"Data":{"Files":[{"Path":"f"}]}})"));
  ASSERT_TRUE(l.run("modelscope", "o?x=1/n#y"));
  EXPECT_EQ(l.fake.requests().back().target, "/api/v1/models/o%3Fx=1/n%23y/repo/files?Revision=master&Recursive=True");
}

// max_reply_bytes bounds the sum over all pages, not each reply. Two 600000-byte pages pass one at
// a time but exceed 1048576 together. Endless bodies with close, length and chunked framing must
// also be cut off. Each request sending under 64 MiB of its 256 MiB pattern shows the reader stops
// instead of draining the body.
TEST(RepositoryListing, RepliesAreReadAgainstOneBoundForTheWholeListing) {
  constexpr std::uint64_t kCap = 1 << 20;
  const std::string ms = "/api/v1/models/o/n/repo/files";
  // One page of `bytes` holding a valid file array.
  auto page_of = [](std::size_t bytes, std::string path) {
    std::string body = R"([{"path":")" + path + R"(","pad":")";
    body += std::string(bytes - body.size() - 4, 'x') + R"("}])";
    return body;
  };
  auto endless = [](test::Framing framing) {
    Response r{.headers = {{"Content-Type", "application/json"}}, .body = Body::pattern(256ull << 20),
               .framing = framing};
    return r;
  };
  struct Case {
    const char* name;
    std::function<void(Listing&)> serve;
    const char* platform;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a tree page without end", [&](Listing& l) { l.fake.route(l.tree("main"), endless(test::Framing::close)); },
       "huggingface", "Hugging Face 文件清单超过 1 MB 限制"},
      {"an announced oversized page",
       [&](Listing& l) { l.fake.route(l.tree("main"), endless(test::Framing::content_length)); }, "huggingface",
       "Hugging Face 文件清单超过 1 MB 限制"},
      {"pages that are small one by one",
       [&](Listing& l) {
         l.fake.route(l.tree("main"), l.page(page_of(600'000, "a"), {"<" + l.fake.url("/p2") + ">; rel=\"next\""}));
         l.fake.route("/p2", l.page(page_of(600'000, "b")));
       },
       "huggingface", "Hugging Face 文件清单超过 1 MB 限制"},
      {"a ModelScope listing without end", [&](Listing& l) { l.fake.route(ms, endless(test::Framing::chunked)); },
       "modelscope", "ModelScope 文件清单超过 1 MB 限制"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listing l;
    l.env.max_reply_bytes = kCap;
    l.fake.route("/api/models/o/n", Response::with_status(404));
    c.serve(l);
    auto reply = l.run(c.platform, "o/n");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    // Waiting until the fake is idle makes the recorded body_bytes_sent counts final before they
    // are compared.
    ASSERT_TRUE(l.fake.wait_until_idle());
    for (const auto& r : l.fake.requests()) EXPECT_LT(r.body_bytes_sent, 64ull << 20) << r.path;
  }
  {
    // An oversized repository information reply only costs the pin, as any unusable one does.
    Listing l;
    l.env.max_reply_bytes = kCap;
    l.fake.route("/api/models/o/n", endless(test::Framing::chunked));
    l.fake.route(l.tree("main"), l.page(page_of(600'000, "a")));
    auto reply = l.run("huggingface", "o/n");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["revision"], "main");
    EXPECT_EQ(paths_of(*reply), std::vector<std::string>{"a"});
  }
}
