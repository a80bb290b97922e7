// Process entry: the application, or `kembry invoke COMMAND [JSON]`, which runs one command
// through the same dispatcher and start-up state and prints its events and reply as JSON lines.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include "app/dispatcher.hpp"
#include "app/endpoints.hpp"
#include "app/json_text.hpp"
#include "app/wiring.hpp"
#include "frontend/build_context.hpp"
#include "models/download_control.hpp"
#include "platform/http.hpp"
#include "runtime/run_state.hpp"

using namespace kembry;

namespace {

class StdoutEvents final : public app::EventSink {
 public:
  void emit(std::string_view event, const ordered_json& payload) override {
    ordered_json line;
    line["event"] = event;
    line["payload"] = payload;
    std::lock_guard lock(mutex_);
    std::cout << to_compact_json(line) << '\n' << std::flush;
  }
  std::mutex mutex_;
};

class PromiseReply final : public app::Reply {
 public:
  void ok(const ordered_json& value) override {
    ordered_json line;
    line["ok"] = value;
    set(line, 0);
  }
  void err(const std::string& text) override {
    ordered_json line;
    line["err"] = text;
    set(line, 1);
  }
  std::future<std::pair<ordered_json, int>> future() { return promise_.get_future(); }

 private:
  void set(ordered_json line, int status) {
    std::lock_guard lock(mutex_);
    if (!done_) promise_.set_value({std::move(line), status});
    done_ = true;
  }
  std::mutex mutex_;
  bool done_ = false;
  std::promise<std::pair<ordered_json, int>> promise_;
};

// Built on a thread of its own with an 8 MiB stack; a failure ends the process with 101.
frontend::BuiltinConfig build_configuration(const app::Endpoints& endpoints) {
  struct Job {
    const app::Endpoints* endpoints;
    std::expected<frontend::BuiltinConfig, std::string> result = std::unexpected("");
  } job{&endpoints};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    j->result = frontend::build_context(j->endpoints->update_feed_url);
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "kembry: cannot start the configuration thread: %s\n", std::strerror(rc));
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "kembry: %s\n", job.result.error().c_str());
    std::exit(101);
  }
  return std::move(*job.result);
}

app::CommandContext make_context(app::Endpoints endpoints, std::shared_ptr<app::EventSink> events) {
  app::CommandContext ctx;
  ctx.run_state = std::make_shared<runtime::RunState>();
  ctx.downloads = std::make_shared<models::DownloadControlState>();
  ctx.events = std::move(events);
  ctx.endpoints = std::make_shared<const app::Endpoints>(std::move(endpoints));
  return ctx;
}

// The exit hook: the model server never outlives the application. Its error is dropped.
void on_exit(app::CommandContext& ctx) { (void)runtime::stop_running_model(*ctx.run_state); }

int usage() {
  std::fprintf(stderr,
               "usage: kembry                       start the application\n"
               "       kembry invoke COMMAND [JSON]  run one command and print its events and reply\n");
  return 2;
}

int invoke_main(int argc, char** argv) {
  if (argc < 3 || argc > 4) return usage();
  json args = json::object();
  if (argc == 4) {
    try {
      args = json::parse(argv[3]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kembry invoke: arguments are not JSON: %s\n", json_error_text(e).c_str());
      return 2;
    }
  }
  auto endpoints = app::endpoints_from_environment();
  if (!endpoints) {
    std::fprintf(stderr, "kembry: KEMBRY_ENDPOINTS_FILE %s\n", endpoints.error().c_str());
    return 2;
  }
  build_configuration(*endpoints);
  auto events = std::make_shared<StdoutEvents>();
  int status;
  {
    app::Dispatcher dispatcher(make_context(std::move(*endpoints), events), app::all_command_bodies());
    auto reply = std::make_shared<PromiseReply>();
    auto done = reply->future();
    if (!dispatcher.invoke(argv[2], std::move(args), reply)) {
      reply->err(app::Dispatcher::unknown_command_text(argv[2]));
    }
    auto [line, code] = done.get();
    {
      std::lock_guard lock(events->mutex_);
      std::cout << to_compact_json(line) << '\n' << std::flush;
    }
    status = code;
    on_exit(dispatcher.context());
    // Work a body left running (a download's tail) ends with the process, as in the application.
    std::fflush(stdout);
    std::_Exit(status);
  }
}

int run_application() {
  // Exit requests arrive as signals; they are taken by sigwait below, never by a handler.
  sigset_t exit_signals;
  sigemptyset(&exit_signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&exit_signals, s);
  pthread_sigmask(SIG_BLOCK, &exit_signals, nullptr);

  auto endpoints = app::endpoints_from_environment();
  if (!endpoints) {
    std::fprintf(stderr, "kembry: KEMBRY_ENDPOINTS_FILE %s\n", endpoints.error().c_str());
    return 1;
  }
  auto config = build_configuration(*endpoints);
  app::Dispatcher dispatcher(make_context(std::move(*endpoints), nullptr), app::all_command_bodies());
  std::fprintf(stderr, "%s %s is running; no window shell in this build.\n", config.product_name.c_str(),
               config.version.c_str());
  int sig = 0;
  sigwait(&exit_signals, &sig);
  on_exit(dispatcher.context());
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  platform::http_global_init();
  if (argc >= 2 && std::strcmp(argv[1], "invoke") == 0) return invoke_main(argc, argv);
  if (argc > 1) return usage();
  return run_application();
}
