/*
 * Tests the dispatcher, which looks up a command by its exact name, validates the arguments
 * against the command's declared keys, runs the bound body according to the table's Runs kind and
 * answers through a reply object. Harness and counting build dispatchers over small body
 * registries. RecordingReply captures the one value or error text each call ends with. The pool
 * tests pass a thread starter through PoolLimits so they can count or fail thread creation.
 * Blocking holds workers in place so that concurrency limits can be observed while a burst is
 * queued.
 */
#include "core/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "tests/support/recording.hpp"
#include "tests/support/wait.hpp"

using namespace kembry;
using namespace std::chrono_literals;

namespace {

// Owns a dispatcher built with an empty CommandContext over the given bodies; tests that need
// custom PoolLimits replace the dispatcher after construction.
struct Harness {
  std::atomic<int> body_runs{0};
  std::unique_ptr<core::Dispatcher> dispatcher;

  explicit Harness(core::BodyRegistry bodies = {}) {
    dispatcher = std::make_unique<core::Dispatcher>(core::CommandContext{}, std::move(bodies));
  }

  // Fails the test unless the name is handled and the reply completes within wait's default limit,
  // then hands back the reply so the caller can inspect its value or error.
  std::shared_ptr<test::RecordingReply> call(std::string_view name, json args) {
    auto reply = std::make_shared<test::RecordingReply>();
    EXPECT_TRUE(dispatcher->invoke(name, std::move(args), reply)) << name;
    EXPECT_TRUE(reply->wait()) << name;
    return reply;
  }
};

// Binds each name to a body that only bumps runs and returns "ran", so a test can tell whether any
// body was reached; runs is captured by reference and must outlive the dispatcher holding these
// bodies.
core::BodyRegistry counting(std::atomic<int>& runs, std::initializer_list<std::string_view> names) {
  core::BodyRegistry r;
  for (auto n : names) {
    r.bind(n, [&runs](core::CommandContext&, const core::Args&) -> core::CommandResult {
      ++runs;
      return ordered_json("ran");
    });
  }
  return r;
}

// A complete, valid argument set for start_llama_model; the cases below copy it and change one
// key.
const json kStartLlama = {{"environmentRoot", "/e"}, {"serverExecutable", "/e/llama-server"},
                          {"modelRoot", "/m"},       {"modelId", "m"},
                          {"resourceId", "r"},       {"filename", "f.gguf"},
                          {"modelName", "M"},        {"quantizationName", "Q4"},
                          {"contextLength", 4096},   {"gpuLayers", "99"},
                          {"port", 8080}};

}  // namespace

TEST(CommandTable, HasEveryCommandOnceWithNamesOfNineToThirtySixBytes) {
  std::set<std::string_view> names;
  int pool = 0, task = 0, main = 0;
  for (const auto& c : core::command_table()) {
    // insert returning false means the name was already seen, i.e. a duplicate.
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_GE(c.name.size(), 9u);
    EXPECT_LE(c.name.size(), 36u);
    // A command runs on the pool exactly when it carries a failure text; main and task commands
    // have none.
    EXPECT_EQ(c.runs == core::Runs::pool, !c.failure_text.empty()) << c.name;
    (c.runs == core::Runs::pool ? pool : c.runs == core::Runs::task ? task : main)++;
  }
  // 55 entries split as 31 + 13 + 11; since anything neither pool nor task is counted as main, the
  // three counts always add up to the entry count.
  EXPECT_EQ(names.size(), 55u);
  EXPECT_EQ(main, 31);
  EXPECT_EQ(pool, 13);
  EXPECT_EQ(task, 11);
}

TEST(Dispatcher, UnknownNamesAreNotHandled) {
  Harness h;
  // Lookup is exact: a change of case, a trailing space, the empty name and an unknown name all
  // return false.
  for (auto name : {"Get_system_monitor", "get_system_monitor ", "", "nope"}) {
    auto reply = std::make_shared<test::RecordingReply>();
    EXPECT_FALSE(h.dispatcher->invoke(name, json::object(), reply)) << name;
    // An unhandled name never completes its reply.
    EXPECT_FALSE(reply->done());
  }
}

TEST(Dispatcher, RefusesBadArgumentsBeforeTheBodyRuns) {
  std::atomic<int> runs{0};
  // Every command under test is bound to a counting body, so runs staying zero at the end shows
  // validation rejected each case before any body started.
  Harness h(counting(runs, {"start_llama_model", "start_transformers_model", "ensure_storage_directory",
                            "import_custom_model_file", "install_special_llama_cpp", "replace_custom_models"}));
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  // Takes base by value, so kStartLlama and the local templates stay unchanged for later cases.
  auto with = [](json base, const char* key, json value) {
    base[key] = std::move(value);
    return base;
  };
  // customArgs is null here, which the first transformers case shows is refused: a required
  // sequence does not accept null, whereas the optional keys in the next test do.
  json transformers = {{"environmentRoot", "/e"}, {"modelRoot", "/m"}, {"modelId", "m"}, {"modelName", "M"},
                       {"environmentId", "stable"}, {"port", 8000}, {"device", "cpu"}, {"dtype", "auto"},
                       {"maxContext", 4096}, {"customArgs", nullptr}, {"trustRemoteCode", false},
                       {"installMissingDependencies", false}};
  // One well-formed asset object; cases swap a single field of it, or replace it with a
  // three-element array, to reach each asset error.
  json asset = {{"name", "a.zip"}, {"url", "https://x"}, {"size_bytes", 1}, {"role", "base"}};
  // The other install_special_llama_cpp keys, combined with each bad assets value below.
  json special = {{"environmentId", "e"}, {"environmentName", "E"}, {"sourceUrl", "s"},
                  {"recommendedVariant", "v"}, {"version", "1"}, {"installRoot", "/r"}};
  // Errors read "invalid args `key` for command `name`: detail". Args that are not an object (an
  // array, null) are reported as the first required key missing. An integer out of range, such as
  // 70000 or -1 for a u16 port, is an invalid value, while a string or a fraction is an invalid
  // type.
  std::vector<Case> cases = {
      {"ensure_storage_directory", json::object(),
       "invalid args `path` for command `ensure_storage_directory`: command ensure_storage_directory missing "
       "required key path"},
      {"ensure_storage_directory", json::array({"x"}),
       "invalid args `path` for command `ensure_storage_directory`: command ensure_storage_directory missing "
       "required key path"},
      {"ensure_storage_directory", json(nullptr),
       "invalid args `path` for command `ensure_storage_directory`: command ensure_storage_directory missing "
       "required key path"},
      {"ensure_storage_directory", {{"path", 5}},
       "invalid args `path` for command `ensure_storage_directory`: invalid type: integer `5`, expected a string"},
      {"start_llama_model", with(kStartLlama, "port", 70000),
       "invalid args `port` for command `start_llama_model`: invalid value: integer `70000`, expected u16"},
      {"start_llama_model", with(kStartLlama, "port", -1),
       "invalid args `port` for command `start_llama_model`: invalid value: integer `-1`, expected u16"},
      {"start_llama_model", with(kStartLlama, "port", "8080"),
       "invalid args `port` for command `start_llama_model`: invalid type: string \"8080\", expected u16"},
      {"start_llama_model", with(kStartLlama, "contextLength", 4096.5),
       "invalid args `contextLength` for command `start_llama_model`: invalid type: floating point `4096.5`, "
       "expected u32"},
      {"start_llama_model", with(kStartLlama, "extraArgs", json::array({"--x", 1})),
       "invalid args `extraArgs` for command `start_llama_model`: invalid type: integer `1`, expected a string"},
      {"start_transformers_model", transformers,
       "invalid args `customArgs` for command `start_transformers_model`: invalid type: null, expected a sequence"},
      {"start_transformers_model", [&] { json t = transformers; t.erase("customArgs"); return t; }(),
       "invalid args `customArgs` for command `start_transformers_model`: command start_transformers_model missing "
       "required key customArgs"},
      // The second key is named even though later ones are missing too.
      {"import_custom_model_file", {{"modelRoot", "/m"}},
       "invalid args `modelId` for command `import_custom_model_file`: command import_custom_model_file missing "
       "required key modelId"},
      {"install_special_llama_cpp", with(special, "assets", json::array({json{{"name", "a"}}})),
       "invalid args `assets` for command `install_special_llama_cpp`: missing field `url`"},
      {"install_special_llama_cpp", with(special, "assets", json::array({with(asset, "size_bytes", -3)})),
       "invalid args `assets` for command `install_special_llama_cpp`: invalid value: integer `-3`, expected u64"},
      {"install_special_llama_cpp", with(special, "assets", json::array({json::array({"a.zip", "u", 1})})),
       "invalid args `assets` for command `install_special_llama_cpp`: invalid length 3, expected struct "
       "SpecialInstallAsset with 4 elements"},
      {"replace_custom_models", {{"modelRoot", "/m"}, {"models", json::object()}},
       "invalid args `models` for command `replace_custom_models`: invalid type: map, expected a sequence"},
      {"replace_custom_models", {{"modelRoot", "/m"}, {"models", json::array()}, {"previousModels", "x"}},
       "invalid args `previousModels` for command `replace_custom_models`: invalid type: string \"x\", expected a "
       "sequence"},
  };
  for (const auto& c : cases) {
    auto reply = h.call(c.command, c.args);
    // Stops at the first case that produced a value instead of an error, printing its command and
    // arguments.
    ASSERT_TRUE(reply->error) << c.command << " " << c.args.dump();
    EXPECT_EQ(*reply->error, c.error);
  }
  EXPECT_EQ(runs.load(), 0);
}

TEST(Dispatcher, AcceptsOptionalsNullsAndExtraKeys) {
  std::atomic<int> runs{0};
  core::BodyRegistry bodies;
  // extra and size start non-empty, so finding them empty afterwards shows the bodies read a null
  // or absent key as no value, rather than leaving them untouched.
  std::optional<std::vector<std::string>> extra = std::vector<std::string>{"sentinel"};
  std::optional<std::uint64_t> size = 1;
  bodies.bind("start_llama_model", [&](core::CommandContext&, const core::Args& a) -> core::CommandResult {
    ++runs;
    extra = a.optional_texts("extraArgs");
    // 65535 and 4294967295 are the largest u16 and u32 values; both pass validation and arrive
    // unchanged.
    EXPECT_EQ(a.u16("port"), 65535);
    EXPECT_EQ(a.u32("contextLength"), 4294967295u);
    EXPECT_FALSE(a.optional_text("modelAlias"));
    return ordered_json(nullptr);
  });
  bodies.bind("download_model_resource", [&](core::CommandContext&, const core::Args& a) -> core::CommandResult {
    ++runs;
    size = a.optional_u64("expectedSizeBytes");
    return ordered_json(nullptr);
  });
  bodies.bind("save_custom_model", [&](core::CommandContext&, const core::Args& a) -> core::CommandResult {
    // A null previousModels reads as absent, while a null model is handed through as a JSON null.
    EXPECT_EQ(a.optional_value("previousModels"), nullptr);
    return ordered_json(a.value("model").is_null() ? "null kept" : "changed");
  });
  Harness h(std::move(bodies));
  json args = kStartLlama;
  args["port"] = 65535;
  args["contextLength"] = 4294967295u;
  args["extraArgs"] = nullptr;
  args["modelAlias"] = nullptr;
  // A key that the command does not declare is ignored rather than refused.
  args["unused"] = {1, 2};
  EXPECT_TRUE(h.call("start_llama_model", args)->value);
  EXPECT_FALSE(extra.has_value());
  json dl = {{"modelsPath", "/m"}, {"modelId", "a"}, {"resourceId", "b"}, {"url", "https://x"},
             {"filename", "f"},    {"resourceType", "gguf"}};
  EXPECT_TRUE(h.call("download_model_resource", dl)->value);
  EXPECT_FALSE(size.has_value());
  auto kept = h.call("save_custom_model", {{"modelRoot", "/m"}, {"model", nullptr}, {"previousModels", nullptr}});
  ASSERT_TRUE(kept->value);
  EXPECT_EQ(*kept->value, "null kept");
  // Only the two counting bodies increment runs; save_custom_model's body does not, so the total
  // is 2.
  EXPECT_EQ(runs.load(), 2);
}

TEST(Dispatcher, AbnormalEndRepliesFailureTextAndNextCallWorks) {
  std::atomic<int> calls{0};
  core::BodyRegistry bodies;
  bodies.bind("get_llama_cpp_release", [&](core::CommandContext&, const core::Args&) -> core::CommandResult {
    // Throws only on the first call, so the next call succeeding shows that an exception does not
    // leave the command unusable.
    if (calls++ == 0) throw std::runtime_error("boom");
    return ordered_json("fine");
  });
  bodies.bind("get_running_model", [](core::CommandContext&, const core::Args&) -> core::CommandResult {
    throw std::runtime_error("lost");
  });
  bodies.bind("get_system_monitor", [](core::CommandContext&, const core::Args&) -> core::CommandResult {
    throw std::logic_error("bad");
  });
  Harness h(std::move(bodies));
  // get_llama_cpp_release's error starts with a text of its own, while the two below get their
  // command name followed by one shared phrase; in each case the exception message is appended,
  // for std::runtime_error and std::logic_error alike.
  EXPECT_EQ(*h.call("get_llama_cpp_release", json::object())->error, "获取 llama.cpp 官方版本任务异常退出：boom");
  EXPECT_EQ(*h.call("get_llama_cpp_release", json::object())->value, "fine");
  EXPECT_EQ(*h.call("get_running_model", json::object())->error, "get_running_model 任务异常退出：lost");
  EXPECT_EQ(*h.call("get_system_monitor", json::object())->error, "get_system_monitor 任务异常退出：bad");
  // An unbuilt body says so instead of pretending.
  EXPECT_EQ(*h.call("member_me", {{"accessToken", "t"}})->error, "member_me 功能尚未提供");
}

TEST(Dispatcher, SyncCommandsRunInOrderAndTasksDoNotWaitForThem) {
  std::mutex m;
  std::vector<std::string> order;
  std::atomic<bool> release{false};
  core::BodyRegistry bodies;
  // Holds its worker until release is set; wait_until's outcome is ignored, so a timeout would
  // also let it go on.
  bodies.bind("get_auto_start", [&](core::CommandContext&, const core::Args&) -> core::CommandResult {
    (void)test::wait_until([&] { return release.load(); });
    std::lock_guard l(m);
    order.push_back("slow sync");
    return ordered_json(true);
  });
  bodies.bind("get_default_storage_paths", [&](core::CommandContext&, const core::Args&) -> core::CommandResult {
    std::lock_guard l(m);
    order.push_back("second sync");
    return ordered_json(nullptr);
  });
  bodies.bind("get_running_model", [&](core::CommandContext&, const core::Args&) -> core::CommandResult {
    std::lock_guard l(m);
    order.push_back("task");
    return ordered_json(nullptr);
  });
  Harness h(std::move(bodies));
  auto slow = std::make_shared<test::RecordingReply>();
  auto second = std::make_shared<test::RecordingReply>();
  ASSERT_TRUE(h.dispatcher->invoke("get_auto_start", json::object(), slow));
  // Queued behind the held get_auto_start.
  ASSERT_TRUE(h.dispatcher->invoke("get_default_storage_paths", json::object(), second));
  auto task = h.call("get_running_model", json::object());  // replies while the sync queue is held
  EXPECT_FALSE(slow->done());
  EXPECT_FALSE(second->done());
  release = true;
  ASSERT_TRUE(slow->wait());
  ASSERT_TRUE(second->wait());
  // The task finished first although it was invoked last, and the two sync commands ran one after
  // the other in the order they were invoked.
  EXPECT_EQ(order, (std::vector<std::string>{"task", "slow sync", "second sync"}));
}

TEST(ElasticPool, LongJobsDoNotStarveShortOnes) {
  // Other limits keep their defaults; idle_retire is short so the retirement check at the end
  // completes quickly.
  core::ElasticPool pool({.idle_retire = 50ms});
  std::atomic<bool> release{false};
  std::atomic<int> short_done{0};
  for (int i = 0; i < 4; ++i) {
    // Four jobs, each holding its thread until release is set.
    pool.submit({.run = [&] { (void)test::wait_until([&] { return release.load(); }); }, .kind = "long"});
  }
  auto reply = std::make_shared<test::RecordingReply>();
  pool.submit({.run =
                   [&, reply] {
                     ++short_done;
                     reply->ok(nullptr);
                   },
               .kind = "short"});
  // The short job must finish within 5s while all four long jobs still hold their threads, so it
  // was not queued behind them.
  EXPECT_TRUE(reply->wait(5s));
  EXPECT_EQ(short_done.load(), 1);
  release = true;
  // Idle threads retire.
  EXPECT_TRUE(test::wait_until([&] { return pool.thread_count() == 0; })) << pool.thread_count() << " idle threads stayed";
}

namespace {

// Bodies that hold their worker until released, counting how many run at once per command.
struct Blocking {
  std::atomic<bool> release{false};
  std::mutex mutex;
  // running is the live count per command name; most is the highest value running has reached for
  // that name.
  std::map<std::string, int> running, most;
  // Each body raises its name's running count under the mutex and records any new peak, then waits
  // without the lock so other bodies can enter; the lambda captures this, so the Blocking must
  // outlive any dispatcher holding these bodies.
  core::CommandBody body(std::string name) {
    return [this, name](core::CommandContext&, const core::Args&) -> core::CommandResult {
      {
        std::lock_guard lock(mutex);
        most[name] = std::max(most[name], ++running[name]);
      }
      (void)test::wait_until([&] { return release.load(); }, 60s);
      std::lock_guard lock(mutex);
      --running[name];
      return ordered_json("ran");
    };
  }
  int now(const std::string& name) {
    std::lock_guard lock(mutex);
    return running[name];
  }
};

// Threads the pool started, and how many of them were alive at most.
struct ThreadCount {
  // alive counts threads whose body has not yet returned, most is its peak, and started counts
  // every thread requested.
  std::atomic<int> alive{0}, most{0}, started{0};
  // Returns a start_thread hook for PoolLimits that updates the counts before spawning the real
  // thread.
  std::function<std::thread(std::function<void()>)> starter() {
    return [this](std::function<void()> body) {
      ++started;
      int now = ++alive;
      // Raises most to now unless another thread already stored a higher value;
      // compare_exchange_weak reloads seen on failure, so the loop ends once now no longer exceeds
      // seen or the store succeeds.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      return std::thread([this, body = std::move(body)] {
        body();
        // alive drops only after the pool's worker body returns, that is, when the thread ends.
        --alive;
      });
    };
  }
};

}  // namespace

// A burst far beyond the bound: threads stay within it, one command takes at most its share,
// the workers kept for control calls answer a stop or status query at once, and every call
// is answered once when the burst ends.
TEST(ElasticPool, BurstBeyondTheBoundQueuesAndIsAllAnswered) {
  // Declared before the dispatcher so that they are destroyed after it, since its bodies and
  // thread hook point into them.
  Blocking blocking;
  ThreadCount threads;
  core::BodyRegistry bodies;
  bodies.bind("get_hardware_info", blocking.body("get_hardware_info"));
  bodies.bind("get_llama_cpp_release", blocking.body("get_llama_cpp_release"));
  bodies.bind("get_cached_special_llama_releases", [](core::CommandContext&, const core::Args&) -> core::CommandResult {
    return ordered_json("listed");
  });
  bodies.bind("get_running_model", [](core::CommandContext&, const core::Args&) -> core::CommandResult {
    return ordered_json("idle");
  });
  // At most eight threads with two held back for control calls leaves six for ordinary commands,
  // of which one command may take four.
  auto dispatcher = std::make_unique<core::Dispatcher>(
      core::CommandContext{}, std::move(bodies),
      core::PoolLimits{
          .max_threads = 8, .reserved = 2, .per_kind = 4, .idle_retire = 50ms, .start_thread = threads.starter()});

  std::vector<std::shared_ptr<test::RecordingReply>> burst;
  for (const char* name : {"get_hardware_info", "get_llama_cpp_release"}) {
    // 300 calls of each command, far beyond eight threads, so nearly all of them wait in the
    // queue.
    for (int i = 0; i < 300; ++i) {
      burst.push_back(std::make_shared<test::RecordingReply>());
      ASSERT_TRUE(dispatcher->invoke(name, json::object(), burst.back()));
    }
  }
  // get_hardware_info, invoked first, takes its share of four; get_llama_cpp_release then gets the
  // remaining two of the six ordinary workers.
  ASSERT_TRUE(test::wait_until([&] { return blocking.now("get_hardware_info") == 4; }));
  ASSERT_TRUE(test::wait_until([&] { return blocking.now("get_llama_cpp_release") == 2; }))
      << "the second command got " << blocking.now("get_llama_cpp_release") << " of the 6 ordinary workers";

  // The ordinary workers are all busy: a third command waits, a control call does not.
  auto waits = std::make_shared<test::RecordingReply>();
  ASSERT_TRUE(dispatcher->invoke("get_cached_special_llama_releases", {{"environmentsRoot", "/e"}}, waits));
  auto control = std::make_shared<test::RecordingReply>();
  // Answered while the burst still holds every ordinary worker, so it can only have run on one of
  // the two reserved workers.
  ASSERT_TRUE(dispatcher->invoke("get_running_model", json::object(), control));
  ASSERT_TRUE(control->wait());
  EXPECT_EQ(control->value, ordered_json("idle"));
  EXPECT_FALSE(waits->done());

  blocking.release = true;
  ASSERT_TRUE(waits->wait());
  EXPECT_EQ(waits->value, ordered_json("listed"));
  // Each of the 600 burst calls ends with "ran" and exactly one reply.
  for (auto& r : burst) {
    ASSERT_TRUE(r->wait(60s));
    EXPECT_EQ(r->value, ordered_json("ran"));
    EXPECT_EQ(r->replies, 1);
  }
  // No more than eight threads were ever alive at once.
  EXPECT_LE(threads.most.load(), 8);
  std::lock_guard lock(blocking.mutex);
  EXPECT_EQ(blocking.most["get_hardware_info"], 4);
  // The second command may climb past two once the first command's workers free up, but never
  // beyond the per-command share of four.
  EXPECT_LE(blocking.most["get_llama_cpp_release"], 4);
}

// A worker that cannot start (the system is out of threads) answers the call that needed it
// with its failure text; the pool goes on working once threads can be made again.
TEST(ElasticPool, WorkerThatCannotStartAnswersItsCall) {
  std::atomic<bool> fail{true};
  std::atomic<int> runs{0};
  core::BodyRegistry bodies = counting(runs, {"get_hardware_info", "get_running_model", "model_resource_status"});
  core::PoolLimits limits{.idle_retire = 50ms};
  // Fails every thread start while fail is set, with the error code that a system out of threads
  // reports; once fail is cleared, threads start normally.
  limits.start_thread = [&fail](std::function<void()> body) -> std::thread {
    if (fail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  // Built with defaults; its dispatcher is then replaced by one that uses these limits.
  Harness h;
  h.dispatcher = std::make_unique<core::Dispatcher>(core::CommandContext{}, std::move(bodies), limits);
  const json status = {{"modelsPath", "/m"}, {"modelId", "m"}, {"resourceId", "r"}, {"filename", "f"},
                       {"resourceType", "gguf"}};
  struct Case {
    const char* name;
    json args;
    const char* text;
  };
  // get_hardware_info's text differs from its name, while the other two start with their name.
  // Each error is matched only as a prefix, so the system error message after the phrase is left
  // unchecked.
  const Case cases[] = {
      {"get_hardware_info", json::object(), "硬件检测任务异常退出：cannot start a worker thread: "},
      {"get_running_model", json::object(), "get_running_model 任务异常退出：cannot start a worker thread: "},
      {"model_resource_status", status, "model_resource_status 任务异常退出：cannot start a worker thread: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.call(c.name, c.args);
    ASSERT_TRUE(r->error) << r->value->dump();
    EXPECT_TRUE(r->error->starts_with(c.text)) << *r->error;
    // A failed start answers the call exactly once.
    EXPECT_EQ(r->replies, 1);
  }
  // No body ran while threads could not start.
  EXPECT_EQ(runs.load(), 0);
  fail = false;
  // Once threads can start again, the same calls succeed and each body runs once.
  for (const auto& c : cases) EXPECT_EQ(h.call(c.name, c.args)->value, ordered_json("ran")) << c.name;
  EXPECT_EQ(runs.load(), 3);
}
