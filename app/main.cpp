// Process entry: the application (desktop or headless shell), or `kembry invoke COMMAND [JSON]`,
// which runs one command through the same dispatcher and start-up state and prints its events
// and reply as JSON lines.
#include <pthread.h>
#include <spawn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <charconv>
#include <sstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/dispatcher.hpp"
#include "core/endpoints.hpp"
#include "platform/json_text.hpp"
#include "app/wiring.hpp"
#include "frontend/build_context.hpp"
#include "models/download_control.hpp"
#include "platform/exit_signals.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "shells/headless/headless_shell.hpp"
#include "platform/opener.hpp"
#include "shells/desktop_loader.hpp"
#include "shells/page_channel.hpp"
#include "platform/single_instance.hpp"
#include "updater/updater_service.hpp"
#include "platform/zenity_dialogs.hpp"
#include "runtime/run_state.hpp"
#include "runtime/server_record.hpp"

using namespace kembry;

namespace {

class StdoutEvents final : public core::EventSink {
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

class PromiseReply final : public core::Reply {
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
frontend::BuiltinConfig build_configuration(const core::Endpoints& endpoints) {
  struct Job {
    const core::Endpoints* endpoints;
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

core::CommandContext make_context(core::Endpoints endpoints, std::shared_ptr<core::EventSink> events) {
  core::CommandContext ctx;
  ctx.run_state = std::make_shared<runtime::RunState>();
  ctx.downloads = std::make_shared<models::DownloadControlState>();
  ctx.events = std::move(events);
  ctx.endpoints = std::make_shared<const core::Endpoints>(std::move(endpoints));
  return ctx;
}

// The one exit path of every process kind: no child starts any more and every child group
// the process runner started is killed, so running commands fail fast (a start waiting on a
// pip run lets go of the slot); then the model server is stopped (group killed, bounded wait,
// reaped; its error is dropped). Other work ends with the process; partial files stay.
void on_exit(core::CommandContext& ctx) {
  static std::mutex once;
  std::lock_guard lock(once);
  platform::end_child_groups();
  (void)runtime::stop_running_model(*ctx.run_state);
}

// A record of this process's model server for a later instance, and the leftovers of owners
// that died without stopping theirs.
void prepare_server_records(core::CommandContext& ctx, const std::filesystem::path& instance_folder) {
  auto folder = runtime::server_record_folder(instance_folder);
  (void)runtime::stop_leftover_servers(folder);
  ctx.run_state->record_folder = folder;
}

// For `invoke` and the headless shell without a display: every picker says why it cannot open.
class NoDialogs final : public platform::Dialogs {
 public:
  explicit NoDialogs(std::string reason) : reason_(std::move(reason)) {}
  std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(const std::string&) override {
    return std::unexpected(reason_);
  }
  std::expected<platform::PickedFiles, std::string> pick_files(const platform::FilePickRequest&) override {
    return std::unexpected(reason_);
  }

 private:
  std::string reason_;
};

// zenity when a display is there (it has none of its own to open on).
std::shared_ptr<platform::Dialogs> zenity_or_reason() {
  if (!shells::display_available()) {
    return std::make_shared<NoDialogs>("没有图形显示（DISPLAY 和 WAYLAND_DISPLAY 均未设置）");
  }
  return platform::zenity_dialogs();
}

// SIGINT, SIGTERM and SIGHUP are blocked in every thread of `invoke` and taken here; the
// exit path runs, the reply line says why the command ended, and the status is 128 + signal.
// Set before the exit path kills the children: the command then fails at once, and its own
// reply must not take the place of the interrupted one.
std::atomic<int> invoke_interrupted_by{0};

[[noreturn]] void print_interrupted_and_exit(int sig) {
  ordered_json line;
  line["err"] = fmt::format("命令已中断：收到信号 SIG{}", sigabbrev_np(sig));
  std::cout << to_compact_json(line) << '\n' << std::flush;
  std::_Exit(128 + sig);
}

void start_invoke_signal_thread(core::Dispatcher* dispatcher, StdoutEvents* events) {
  std::thread([dispatcher, events] {
    sigset_t exit_signals;
    sigemptyset(&exit_signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&exit_signals, s);
    int sig = 0;
    while (sigwait(&exit_signals, &sig) != 0) {
    }
    invoke_interrupted_by.store(sig);
    on_exit(dispatcher->context());
    std::lock_guard lock(events->mutex_);
    print_interrupted_and_exit(sig);
  }).detach();
}

int usage() {
  std::fprintf(stderr,
               "usage: kembry [--desktop]            start the application (the desktop shell when a\n"
               "                                     display is present, else the headless one)\n"
               "       kembry --headless [--listen 127.0.0.1:PORT] [--ready-file FILE]\n"
               "                                     serve the page on loopback; print its address\n"
               "       kembry invoke COMMAND [JSON]  run one command and print its events and reply\n");
  return 2;
}

int invoke_main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the mask and only the signal thread
  // takes them. Children get an empty mask.
  sigset_t exit_signals;
  sigemptyset(&exit_signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&exit_signals, s);
  pthread_sigmask(SIG_BLOCK, &exit_signals, nullptr);
  if (argc < 3 || argc > 4) return usage();
  json args = json::object();
  if (argc == 4) {
    try {
      args = read_json(argv[3]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kembry invoke: arguments are not JSON: %s\n", json_error_text(e).c_str());
      return 2;
    }
  }
  auto endpoints = core::endpoints_from_environment();
  if (!endpoints) {
    std::fprintf(stderr, "kembry: KEMBRY_ENDPOINTS_FILE %s\n", endpoints.error().c_str());
    return 2;
  }
  build_configuration(*endpoints);
  auto events = std::make_shared<StdoutEvents>();
  int status;
  {
    auto ctx = make_context(std::move(*endpoints), events);
    ctx.dialogs = zenity_or_reason();
    if (auto folder = platform::instance_folder()) prepare_server_records(ctx, *folder);
    core::Dispatcher dispatcher(std::move(ctx), app::all_command_bodies());
    start_invoke_signal_thread(&dispatcher, events.get());
    auto reply = std::make_shared<PromiseReply>();
    auto done = reply->future();
    if (!dispatcher.invoke(argv[2], std::move(args), reply)) {
      reply->err(core::Dispatcher::unknown_command_text(argv[2]));
    }
    auto [line, code] = done.get();
    status = code;
    on_exit(dispatcher.context());
    // Under the events lock to the end, so a signal arriving now cannot add a second reply.
    // Work a body left running (a download's tail) ends with the process, as in the application.
    std::lock_guard lock(events->mutex_);
    if (int sig = invoke_interrupted_by.load()) print_interrupted_and_exit(sig);
    std::cout << to_compact_json(line) << '\n' << std::flush;
    std::_Exit(status);
  }
}

struct StartOptions {
  enum class Mode { automatic, desktop, headless } mode = Mode::automatic;
  shells::HeadlessOptions headless;
  bool headless_only_option = false;  // --listen or --ready-file was given
};

// The error is a line to print before the usage text, or empty.
std::expected<StartOptions, std::string> parse_start_options(int argc, char** argv) {
  StartOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--headless") {
      if (o.mode == StartOptions::Mode::desktop) return std::unexpected(std::string());
      o.mode = StartOptions::Mode::headless;
    } else if (a == "--desktop") {
      if (o.mode == StartOptions::Mode::headless) return std::unexpected(std::string());
      o.mode = StartOptions::Mode::desktop;
    } else if (a == "--listen" && i + 1 < argc) {
      auto port = shells::parse_listen_address(argv[++i]);
      if (!port) return std::unexpected("kembry: --listen " + port.error());
      o.headless.port = *port;
      o.headless_only_option = true;
    } else if (a == "--ready-file" && i + 1 < argc) {
      o.headless.ready_file = std::filesystem::absolute(argv[++i]);
      o.headless_only_option = true;
    } else {
      return std::unexpected(std::string());
    }
  }
  if (o.headless_only_option) {
    if (o.mode == StartOptions::Mode::desktop) return std::unexpected(std::string());
    o.mode = StartOptions::Mode::headless;
  }
  return o;
}

// The program file as it is installed; an update replaces the file, so the path is taken at
// start-up, not when restarting.
std::string installed_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

#ifdef KEMBRY_TEST_HOOKS
// Test builds only: KEMBRY_TEST_RESTART_GATE=DIR stops a restart at `point`, tells it with the
// file DIR/point and goes on once DIR/point.go exists (after a minute at most).
void restart_gate(const char* point) {
  const char* dir = std::getenv("KEMBRY_TEST_RESTART_GATE");
  if (!dir) return;
  const auto at = std::filesystem::path(dir) / point;
  if (FILE* f = std::fopen(at.c_str(), "w")) std::fclose(f);
  auto go = at;
  go += ".go";
  std::error_code ec;
  for (int i = 0; i < 12000 && !std::filesystem::exists(go, ec); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
#endif

// The exit path has run.
[[noreturn]] void restart_program(const std::string& path, char** argv) {
#ifdef KEMBRY_TEST_HOOKS
  restart_gate("restarting");
#endif
  // An exit signal that came while restarting ends the program here; from now on one is held
  // for the new image, which ends through its own exit path as soon as its shell runs.
  if (!platform::hold_exit_signals()) std::_Exit(0);
#ifdef KEMBRY_TEST_HOOKS
  restart_gate("held");
#endif
  // Nothing but the standard streams may reach the new image (not the instance lock, not a
  // listening socket, not a web view's pipes), and no child of ours, not even the guard.
  int err = path.empty() ? ENOENT : platform::exec_in_place(path.c_str(), argv);
  std::fprintf(stderr, "kembry: cannot restart %s: %s\n", path.c_str(), std::strerror(err));
  std::_Exit(1);
}

#ifdef KEMBRY_TEST_HOOKS
// Test builds only: a report file for the page's test.report calls, a model server child placed
// in RunState at start, a script injected into every desktop page, core events on demand (and,
// in run_application, the update key from KEMBRY_TEST_UPDATER_PUBKEY).
void install_test_hooks(core::CommandContext& ctx, shells::ShellDeps& deps) {
  static std::mutex report_mutex;
  std::string report_file = std::getenv("KEMBRY_TEST_REPORT_FILE") ? std::getenv("KEMBRY_TEST_REPORT_FILE") : "";
  auto report = [report_file](const json& line) {
    if (report_file.empty()) return;
    std::lock_guard lock(report_mutex);
    if (FILE* f = std::fopen(report_file.c_str(), "a")) {
      std::fprintf(f, "%s\n", line.dump().c_str());
      std::fclose(f);
    }
  };
  deps.test_hooks.report = report;
  deps.test_hooks.core_events = true;
  deps.test_hooks.dialogs = ctx.dialogs;
  if (const char* script = std::getenv("KEMBRY_TEST_USER_SCRIPT")) {
    if (auto text = read_file_bytes(script)) deps.test_user_script = *text;
  }
  // This start only: a restart's new image runs KEMBRY_TEST_USER_SCRIPT instead.
  if (const char* script = std::getenv("KEMBRY_TEST_USER_SCRIPT_ONCE")) {
    if (auto text = read_file_bytes(script)) deps.test_user_script = *text;
    ::unsetenv("KEMBRY_TEST_USER_SCRIPT_ONCE");
  }
  // Children the process runner knows nothing of, as a toolkit starts its helpers:
  // "PROGRAM ARG...,PROGRAM ARG...". Never waited for; this start only.
  if (const char* strays = std::getenv("KEMBRY_TEST_STRAY_CHILDREN")) {
    std::istringstream list(strays);
    ::unsetenv("KEMBRY_TEST_STRAY_CHILDREN");
    for (std::string command; std::getline(list, command, ',');) {
      std::istringstream words(command);
      std::vector<std::string> args;
      for (std::string w; words >> w;) args.push_back(w);
      if (args.empty()) continue;
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = 0;
      if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) report(json{{"stray_pid", pid}});
    }
  }
  if (const char* server = std::getenv("KEMBRY_TEST_MODEL_SERVER")) {
    std::istringstream words(server);
    platform::ProcessSpec launch;
    words >> launch.program;
    for (std::string w; words >> w;) launch.args.push_back(w);
    launch.output = platform::OutputMode::discard;
    auto child = platform::ChildProcess::spawn(launch);
    if (child) {
      pid_t pid = child->pid();
      std::lock_guard lock(ctx.run_state->mutex);
      runtime::RunningModel record{.process = std::move(*child), .engine = "llama.cpp", .model_name = "test"};
      record.pid = static_cast<std::uint32_t>(pid);
      ctx.run_state->slot = std::move(record);
      report(json{{"model_server_pid", pid}});
    }
  }
  report(json{{"started", ::getpid()}});
}

// KEMBRY_TEST_HEADLESS_LIMITS="handshake_ms=300 max_pending=8 max_unsent_bytes=65536
// accept_backoff_ms=50": tests of the connection bounds need not wait for the real ones.
void shorten_headless_limits(shells::HeadlessLimits& limits) {
  const char* text = std::getenv("KEMBRY_TEST_HEADLESS_LIMITS");
  if (!text) return;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    std::string key = word.substr(0, eq);
    std::uint64_t value = 0;
    auto digits = std::string_view(word).substr(eq + 1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc()) continue;
    if (key == "handshake_ms") limits.handshake_timeout = std::chrono::milliseconds(value);
    if (key == "max_pending") limits.max_pending = value;
    if (key == "max_unsent_bytes") limits.max_unsent_bytes = value;
    if (key == "accept_backoff_ms") limits.accept_backoff = std::chrono::milliseconds(value);
  }
}
#endif

platform::HandOver this_start(char** argv) {
  platform::HandOver mine;
  for (char** a = argv; *a; ++a) mine.argv.emplace_back(*a);
  std::error_code cwd_error;
  mine.cwd = std::filesystem::current_path(cwd_error).string();
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    if (const char* token = std::getenv(name); token && *token) {
      mine.activation_token = token;
      break;
    }
  }
  return mine;
}

// A start whose options do not parse still hands over to a running instance, which ignores
// the arguments and shows its window. True when it did; false when none runs (the caller
// prints the usage). An instance that runs but cannot be reached ends this start with 1.
bool hand_over_if_running(char** argv) {
  auto folder = platform::instance_folder();
  if (!folder) return false;
  auto handed = platform::hand_over_if_running(*folder, frontend::kApplicationIdentifier, this_start(argv));
  if (!handed) {
    std::fprintf(stderr, "kembry: cannot reach the running instance: %s\n", handed.error().c_str());
    std::_Exit(1);
  }
  return *handed;
}

int run_application(const StartOptions& options, char** argv, int exit_signals) {
  // The guard comes first: a second start hands over and ends before anything else exists.
  platform::HandOver mine = this_start(argv);
  auto folder = platform::instance_folder();
  if (!folder) {
    std::fprintf(stderr, "kembry: %s\n", folder.error().c_str());
    return 1;
  }
  auto guard = platform::SingleInstance::acquire(*folder, frontend::kApplicationIdentifier, mine);
  if (!guard) {
    std::fprintf(stderr, "kembry: cannot reach the running instance: %s\n", guard.error().c_str());
    return 1;
  }
  if (!*guard) return 0;
  std::string program_path = installed_path();

  auto endpoints = core::endpoints_from_environment();
  if (!endpoints) {
    std::fprintf(stderr, "kembry: KEMBRY_ENDPOINTS_FILE %s\n", endpoints.error().c_str());
    return 1;
  }
  // The shared states, then the opener, updater and process services, then the configuration
  // on its own thread.
  auto events = std::make_shared<shells::EventHub>();
  auto ctx = make_context(std::move(*endpoints), events);
  prepare_server_records(ctx, *folder);
  shells::ShellDeps deps;
  deps.exit_signal_fd = exit_signals;
  deps.events = events;
  deps.opener = [](std::string_view url) { return platform::open_url(url); };
  auto config = build_configuration(*ctx.endpoints);
  deps.config = &config;
  // The updater: the real service when the build carries an update key (see updater).
  std::string update_key = config.updater.public_key;
#ifdef KEMBRY_TEST_HOOKS
  // Test builds only: the key of a test feed's signed archives, in place of the build's.
  if (const char* key = std::getenv("KEMBRY_TEST_UPDATER_PUBKEY")) update_key = key;
#endif
  deps.updater = updater::updater_for_build(
      {.feed_url = config.updater.feed_url,
       .public_key = update_key,
       .current_version = config.version,
       .executable = program_path,
       .http = core::http_client_options(*ctx.endpoints)},
      {.stop_model_server = [run_state = ctx.run_state] { return runtime::stop_running_model(*run_state); },
       .restart = [argv](const std::filesystem::path& program) { return updater::exec_program(program, argv); }});

  // The desktop shell when a display is there (or asked for), else the headless one.
  shells::DesktopShellApi* desktop = nullptr;
  if (options.mode == StartOptions::Mode::desktop ||
      (options.mode == StartOptions::Mode::automatic && shells::display_available())) {
    auto loaded = shells::load_desktop_shell(program_path);
    std::string problem = loaded ? "cannot open the display" : loaded.error();
    if (loaded && (*loaded)->init_toolkit()) desktop = *loaded;
    if (!desktop) {
      if (options.mode == StartOptions::Mode::desktop) {
        std::fprintf(stderr, "kembry: %s\n", problem.c_str());
        return 1;
      }
      std::fprintf(stderr, "kembry: %s; starting without windows\n", problem.c_str());
    }
  }

  ctx.dialogs = desktop ? desktop->dialogs() : zenity_or_reason();
#ifdef KEMBRY_TEST_HOOKS
  install_test_hooks(ctx, deps);
#endif
  // Never destroyed: the process ends with _Exit once the model server is stopped, and work a
  // body left running (a download's tail) ends with it.
  auto* dispatcher = new core::Dispatcher(std::move(ctx), app::all_command_bodies());
  deps.dispatcher = dispatcher;

  std::expected<shells::ShellExit, std::string> ended;
  if (desktop) {
    auto& instance = **guard;
    ended = desktop->run(std::move(deps), [&instance](std::function<void(platform::HandOver)> show) {
      instance.start(std::move(show));
    });
  } else {
    auto* shell = new shells::HeadlessShell(std::move(deps));
    (*guard)->start([shell](platform::HandOver message) { shell->on_hand_over(std::move(message)); });
    auto headless = options.headless;
#ifdef KEMBRY_TEST_HOOKS
    shorten_headless_limits(headless.limits);
#endif
    ended = shell->run(headless);
  }
  // The exit hook: every way out, a restart included, stops the model server first.
  on_exit(dispatcher->context());
  if (!ended) {
    std::fprintf(stderr, "kembry: %s\n", ended.error().c_str());
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::fflush(stdout);
  if (ended->restart) {
    guard->reset();
    restart_program(program_path, argv);
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const bool invoke = argc >= 2 && std::strcmp(argv[1], "invoke") == 0;
  // First, before any thread: a restart's exec may have left an exit signal pending for us.
  const int exit_signals = invoke ? -1 : platform::watch_exit_signals();
  platform::http_global_init();
  if (invoke) return invoke_main(argc, argv);
  auto options = parse_start_options(argc, argv);
  if (!options) {
    if (hand_over_if_running(argv)) return 0;
    if (!options.error().empty()) std::fprintf(stderr, "%s\n", options.error().c_str());
    return usage();
  }
  return run_application(*options, argv, exit_signals);
}
