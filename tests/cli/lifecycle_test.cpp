// Whole Kembry processes and their children: exit signals, SIGKILL, leftovers of a dead
// instance, and a second start.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/json_text.hpp"
#include "platform/port_probe.hpp"
#include "platform/proc_table.hpp"
#include "platform/process.hpp"
#include "tests/runtime/llama_support.hpp"
#include "tests/support/proc.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A home and runtime folder of its own, as a user session would give.
struct Session {
  // Declared before runtime on purpose: members are initialized in declaration order, and runtime
  // is built from dir, so swapping the two would read a TempDir that does not exist yet.
  test::TempDir dir;
  fs::path runtime = dir / "run";
  Session() {
    // The instance folder as Kembry makes it: private to the user.
    fs::create_directories(runtime / "kembry");
    // fs::permissions replaces the mode by default, so both folders end up owner-only whatever the
    // umask gave create_directories.
    fs::permissions(runtime, fs::perms::owner_all);
    fs::permissions(runtime / "kembry", fs::perms::owner_all);
    fs::create_directories(dir / "home");
  }
  // Every path Kembry might use for state points into this session's temporary folder, so locks,
  // sockets, records and the test report never meet those of another test or of the user. Only the
  // home folder itself is created here.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", (dir / "home").string()},
            {"XDG_RUNTIME_DIR", runtime.string()},
            {"XDG_DATA_HOME", (dir / "home/data").string()},
            {"XDG_CONFIG_HOME", (dir / "home/config").string()},
            {"KEMBRY_TEST_REPORT_FILE", (dir / "report.jsonl").string()}};
  }
  // The folder of model-server records under the instance folder; tests write leftover records
  // into it and check that it ends up empty.
  fs::path records() const { return runtime / "kembry" / "model-servers"; }
};

// The child sees the session's environment, and the three unset names keep the caller's endpoints
// file and display out of the run. Output goes to a file that the test reads after or during the
// run. A test that needs an endpoints file first erases that name from env_unset, then adds it to
// env_set.
platform::ProcessSpec program_run(const Session& s, std::vector<std::string> args, const fs::path& out) {
  return {.program = KEMBRY_BINARY,
          .args = std::move(args),
          .env_set = s.env(),
          .env_unset = {"KEMBRY_ENDPOINTS_FILE", "DISPLAY", "WAYLAND_DISPLAY"},
          .output = platform::OutputMode::file,
          .output_file = out};
}

// Polls `check` every 10 ms for at most `limit`.
template <class F>
bool eventually(F check, std::chrono::milliseconds limit = 30s) {
  // With the default 30 s limit this is about 3000 checks; a check that takes time makes it fewer.
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (check()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts, and a zero limit still checks once.
  return check();
}

// An absent file reads as an empty string, so polling callers treat "not written yet" and "written
// empty" alike; the error_code overload keeps exists from throwing.
std::string text_of(const fs::path& file) {
  std::error_code ec;
  return fs::exists(file, ec) ? test::read_file(file) : std::string();
}

// Drops one trailing newline, then keeps what follows the last remaining one. For
// "x\n{\"err\":1}\n" that is "{\"err\":1}"; a text without a newline comes back whole, and ""
// stays "".
std::string last_line(const std::string& text) {
  auto body = std::string_view(text);
  if (body.ends_with('\n')) body.remove_suffix(1);
  auto nl = body.rfind('\n');
  return std::string(nl == std::string_view::npos ? body : body.substr(nl + 1));
}

// A listener on a free loopback port that is not a child of any Kembry process.
struct Listener {
  platform::ChildProcess process;
  std::uint16_t port;
};

// The child binds port 0 so the kernel picks a free port, writes the number to a .tmp file and
// renames it, so the port file only ever appears complete. PYTHONHOME and PYTHONPATH are unset so
// the test's environment cannot change the interpreter, and the ten-minute sleep keeps it
// listening until the test ends it.
Listener start_listener(const fs::path& dir) {
  auto port_file = dir / "port.txt";
  auto child = platform::ChildProcess::spawn(
      {.program = "/usr/bin/python3",
       .args = {"-c",
                "import socket,sys,time\n"
                "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen()\n"
                "open(sys.argv[1]+'.tmp','w').write(str(s.getsockname()[1]))\n"
                "import os; os.rename(sys.argv[1]+'.tmp', sys.argv[1])\n"
                "time.sleep(600)\n",
                port_file.string()},
       .env_unset = {"PYTHONHOME", "PYTHONPATH"}});
  EXPECT_TRUE(child) << child.error();
  EXPECT_TRUE(eventually([&] { return fs::exists(port_file); })) << "the listener did not start";
  // The file is read only after it exists, and thanks to the rename it then holds the whole
  // number.
  return Listener{std::move(*child), static_cast<std::uint16_t>(std::stoi(test::read_file(port_file)))};
}

// Writes one record as Kembry would find it: owner_pid is fixed at 1, and callers vary the pid,
// start time, executable and port to build records that match a live process in every field or
// differ in one.
void write_record(const fs::path& folder, const std::string& name, pid_t pid, std::uint64_t start_time,
                  const std::string& exe, std::uint16_t port) {
  fs::create_directories(folder);
  test::write_file(folder / name, json{{"owner_pid", 1}, {"pid", pid}, {"start_time", start_time},
                                       {"executable", exe}, {"port", port}}
                                      .dump());
}

// Live processes whose environment carries `entry` ("NAME=value"): every descendant of a
// process started with it, wherever it was reparented, unless it cleared its environment.
std::vector<pid_t> processes_with_environment(const std::string& entry) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const auto name = proc.path().filename().string();
    // Only numeric entries of /proc are processes; self, sys and the like are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The environment of a process that has already ended or belongs to another user reads as
    // empty, and an empty text never matches.
    std::ifstream environ(proc.path() / "environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    // Entries are NUL-terminated, so the '\0' after entry requires the value to end where the
    // entry ends: "KEMBRY_TEST_MARK=1-2" does not match "KEMBRY_TEST_MARK=1-20".
    if (("\0" + all).find(std::string("\0") + entry + '\0') == std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (test::process_running(pid)) out.push_back(pid);
  }
  return out;
}

// The page's socket of a headless Kembry, found through its ready file
// ("http://127.0.0.1:PORT/#token=TOKEN"). Every read is bounded by the socket's time-out.
class PageSocket {
 public:
  explicit PageSocket(const fs::path& ready_file) {
    namespace net = boost::asio;
    const std::string address = test::read_file(ready_file);
    const auto colon = address.rfind(':');
    std::uint16_t port = 0;
    std::from_chars(address.data() + colon + 1, address.data() + address.find('/', colon), port);
    std::string token = address.substr(address.find("token=") + 6);
    while (!token.empty() && token.back() == '\n') token.pop_back();
    ws_.next_layer().connect({net::ip::make_address_v4("127.0.0.1"), port});
    // Set after the connect and before the handshake, so the handshake reply and every later read
    // fail after 30 s instead of blocking the test for ever.
    timeval limit{30, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The handshake carries an Origin equal to the page's own address, as a page served from that
    // address would send.
    const std::string origin = fmt::format("http://127.0.0.1:{}", port);
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [origin](boost::beast::websocket::request_type& request) { request.set(boost::beast::http::field::origin, origin); }));
    ws_.handshake(fmt::format("127.0.0.1:{}", port), "/ipc?token=" + token);
  }
  // Sends {id, cmd|op, args} and reads until its answer.
  json call(std::string_view key, std::string_view name, json args = json::object()) {
    // Ids start at 1 on each socket and only grow, so each call's answer can be told apart from
    // earlier answers and from any message that has no id.
    const auto id = ++last_id_;
    ws_.text(true);
    // For call("cmd", "get_running_model") the message is
    // {"args":{},"cmd":"get_running_model","id":1}, the key named by the caller.
    ws_.write(boost::asio::buffer(json{{"id", id}, {std::string(key), name}, {"args", std::move(args)}}.dump()));
    // Messages that are not this call's answer are read and dropped. A read that hits the receive
    // time-out throws from the blocking Beast call, so a missing answer ends the test with an
    // exception.
    for (;;) {
      boost::beast::flat_buffer buffer;
      ws_.read(buffer);
      auto message = json::parse(boost::beast::buffers_to_string(buffer.data()));
      if (message.contains("id") && message["id"] == id) return message;
    }
  }

 private:
  // Declared before ws_, which is constructed from it; the io_context must exist first and be
  // destroyed last.
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ioc_};
  std::int64_t last_id_ = 0;
};

// Our child named kembry-guard, 0 while there is none.
pid_t guard_of(pid_t kembry) {
  // Looks only at direct children of the given pid and returns the first one with that name.
  for (const auto& child : test::children_of(kembry)) {
    if (child.name == "kembry-guard") return child.pid;
  }
  return 0;
}

}  // namespace

// Each signal gets a fresh session, so a process left over from one round cannot satisfy the next.
TEST(Lifecycle, ExitSignalsToInvokeEndItsChildrenAndReplyAnError) {
  // A command blocked on a child that is not the model server: a hanging nvidia-smi.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    Session s;
    fs::create_directories(s.dir / "bin");
    auto pid_file = s.dir / "tool.pid";
    // The pid file is written through a .tmp and mv so its reader never sees a partial number;
    // exec keeps $$, so the pid recorded is that of the sleeping process.
    test::write_file(s.dir / "bin/nvidia-smi", fmt::format("#!/bin/sh\necho $$ > {0}.tmp\nmv {0}.tmp {0}\nexec sleep 600\n",
                                                           pid_file.string()));
    fs::permissions(s.dir / "bin/nvidia-smi", fs::perms::owner_all);
    auto spec = program_run(s, {"invoke", "get_hardware_info"}, s.dir / "out.txt");
    // Prepending the fake's folder makes it the nvidia-smi that PATH lookup finds first.
    spec.env_set.emplace_back("PATH", (s.dir / "bin").string() + ":" + std::getenv("PATH"));
    auto invoked = platform::ChildProcess::spawn(spec);
    ASSERT_TRUE(invoked) << invoked.error();
    // Waiting for the pid file means the signal arrives while the command is blocked on the tool,
    // not before the tool has started.
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); })) << "nvidia-smi was not started";
    pid_t tool = std::stoi(test::read_file(pid_file));

    ::kill(invoked->pid(), sig);
    auto ended = invoked->wait_for(60s);
    ASSERT_TRUE(ended && *ended) << "invoke did not end on " << sigabbrev_np(sig);
    // The status is 128 plus the signal number, e.g. 143 for SIGTERM (15) and 130 for SIGINT (2).
    EXPECT_EQ((*ended)->code, 128 + sig) << platform::exit_status_text(**ended);
    // Only the last line is compared, so other output before the reply does not matter.
    EXPECT_EQ(last_line(text_of(s.dir / "out.txt")),
              fmt::format("{{\"err\":\"命令已中断：收到信号 SIG{}\"}}", sigabbrev_np(sig)));
    EXPECT_TRUE(eventually([&] { return !test::process_group_running(tool); })) << "nvidia-smi outlived invoke";
  }
}

TEST(Lifecycle, ExitSignalsToInvokeDuringPipEndPipAndEverythingItStarted) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    Session s;
    // An installed runtime and venv whose Python hangs in pip with a helper of its own: a
    // background child in its group that ignores SIGINT, as a shell leaves it.
    const auto envs = s.dir / "envs";
    const auto pids = s.dir / "pip.pids";
    // For a "-m pip install" call the script leaves a background sleep, writes "own pid, helper
    // pid" through a .tmp and mv, and waits; every other call exits 0 at once, so the setup steps
    // before pip succeed.
    const auto stand_in = fmt::format(
        "#!/bin/sh\n"
        "case \"$*\" in *\"-m pip install\"*)\n"
        "  sleep 600 &\n"
        "  echo \"$$ $!\" > {0}.tmp && mv {0}.tmp {0}\n"
        "  wait; exit 1;;\n"
        "esac\n"
        "exit 0\n",
        pids.string());
    // The same script stands in for the runtime's Python and the venv's Python.
    for (auto program : {envs / "transformers/python-runtime/python312/bin/python3",
                         envs / "transformers/instances/stable/venv/bin/python"}) {
      fs::create_directories(program.parent_path());
      test::write_file(program, stand_in);
      fs::permissions(program, fs::perms::owner_all);
    }
    // Every package index refuses at once, so pip starts without a wait for the probes.
    const auto nowhere = fmt::format("http://127.0.0.1:{}", test::free_port());
    test::write_file(s.dir / "endpoints.json",
                     json{{"pypi_origin", nowhere}, {"pypi_mirror_origin", nowhere}, {"pypi_mirror2_origin", nowhere}}
                         .dump());
    // The process id of the test and the signal make the mark unique to this round, so processes
    // of other runs or rounds are never counted.
    const auto mark = fmt::format("KEMBRY_TEST_MARK={}-{}", ::getpid(), sig);
    auto spec = program_run(s,
                            {"invoke", "install_transformers_environment",
                             json{{"environmentsRoot", envs.string()}, {"environmentId", "stable"}}.dump()},
                            s.dir / "out.txt");
    // Without this erase the unset list would still name KEMBRY_ENDPOINTS_FILE next to the value
    // set below.
    spec.env_unset.erase(std::find(spec.env_unset.begin(), spec.env_unset.end(), "KEMBRY_ENDPOINTS_FILE"));
    spec.env_set.emplace_back("KEMBRY_ENDPOINTS_FILE", (s.dir / "endpoints.json").string());
    spec.env_set.emplace_back(mark.substr(0, mark.find('=')), mark.substr(mark.find('=') + 1));
    auto invoked = platform::ChildProcess::spawn(spec);
    ASSERT_TRUE(invoked) << invoked.error();
    ASSERT_TRUE(eventually([&] { return fs::exists(pids); })) << "pip was not started: " << text_of(s.dir / "out.txt");
    pid_t pip = 0, helper = 0;
    // The file holds the two numbers separated by a space, as the script wrote "$$ $!".
    std::istringstream(test::read_file(pids)) >> pip >> helper;
    // pgid equal to pid means pip leads its own group, and the helper's pgid names that group, so
    // killing the group reaches both.
    ASSERT_EQ(::getpgid(pip), pip) << "pip leads a group of its own";
    ASSERT_EQ(::getpgid(helper), pip) << "its helper is in that group";
    // A process may still be inside exec when the pid file appears; its environment reads
    // empty until it is through.
    ASSERT_TRUE(eventually([&] {
      auto marked = processes_with_environment(mark);
      return std::ranges::find(marked, pip) != marked.end() && std::ranges::find(marked, helper) != marked.end();
    })) << "the mark reaches what invoke starts";

    ::kill(invoked->pid(), sig);
    auto ended = invoked->wait_for(60s);
    ASSERT_TRUE(ended && *ended) << "invoke did not end";
    EXPECT_EQ((*ended)->code, 128 + sig) << platform::exit_status_text(**ended);
    EXPECT_EQ(last_line(text_of(s.dir / "out.txt")),
              fmt::format("{{\"err\":\"命令已中断：收到信号 SIG{}\"}}", sigabbrev_np(sig)));
    // Polled, because the group may take a moment to go after invoke has ended.
    EXPECT_TRUE(eventually([&] { return !test::process_group_running(pip); })) << "pip or its helper outlived invoke";
    std::vector<pid_t> left;
    EXPECT_TRUE(eventually([&] { return (left = processes_with_environment(mark)).empty(); }))
        << "processes started by invoke still run, first " << left.front();
  }
}

TEST(Lifecycle, AnInterruptedModelStartLeavesNoServerAndFreesThePort) {
  Session s;
  test::LlamaFixture f;
  const auto port = test::free_port();
  // Arguments for the fixture's fake server answering 503, so the start keeps waiting for health;
  // --fake-record makes the server write its pid into the launches file.
  json args = f.start_args(port, "503");
  args["extraArgs"].push_back("--fake-record");
  args["extraArgs"].push_back((s.dir / "launches").string());
  auto invoked = platform::ChildProcess::spawn(program_run(s, {"invoke", "start_llama_model", args.dump()}, s.dir / "out.txt"));
  ASSERT_TRUE(invoked) << invoked.error();
  // Loading: the server answers 503 and the start waits for its health.
  ASSERT_TRUE(eventually([&] { return !text_of(s.dir / "launches").empty() && !platform::loopback_port_free(port); }))
      << text_of(s.dir / "out.txt");
  pid_t server = std::stoi(text_of(s.dir / "launches"));
  EXPECT_TRUE(eventually([&] { return fs::exists(s.records()) && !fs::is_empty(s.records()); }))
      << "the running server is recorded";

  ::kill(invoked->pid(), SIGTERM);
  auto ended = invoked->wait_for(60s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->code, 128 + SIGTERM);
  EXPECT_EQ(last_line(text_of(s.dir / "out.txt")), "{\"err\":\"命令已中断：收到信号 SIGTERM\"}");
  // Checked once, not polled: the server must already be gone by the time invoke's exit was seen.
  EXPECT_FALSE(test::process_group_running(server)) << "stopped and reaped before invoke ended";
  EXPECT_TRUE(platform::loopback_port_free(port));
  EXPECT_TRUE(fs::is_empty(s.records())) << "the record goes with the server";
}

TEST(Lifecycle, ASigkilledShellTakesItsModelServerAlong) {
  Session s;
  auto spec = program_run(s, {"--headless"}, s.dir / "out.txt");
  spec.program = KEMBRY_TESTHOOKS_BINARY;
  // The test build runs this command as its model server.
  spec.env_set.emplace_back("KEMBRY_TEST_MODEL_SERVER", "/bin/sleep 600");
  auto shell = platform::ChildProcess::spawn(spec);
  ASSERT_TRUE(shell) << shell.error();
  pid_t server = 0;
  ASSERT_TRUE(eventually([&] {
    auto report = text_of(s.dir / "report.jsonl");
    auto at = report.find("\"model_server_pid\":");
    if (at == std::string::npos) return false;
    // The key with its quotes and colon is 19 characters long, and stoi stops at the first
    // non-digit, so "\"model_server_pid\":4242," yields 4242.
    server = std::stoi(report.substr(at + 19));
    return true;
  })) << text_of(s.dir / "out.txt");
  ASSERT_TRUE(test::process_running(server));

  ::kill(shell->pid(), SIGKILL);
  // Reaps the killed shell, so only the server's own fate is left to check.
  ASSERT_TRUE(shell->wait());
  // The parent-death signal: no exit path of the shell ran.
  EXPECT_TRUE(eventually([&] { return !test::process_running(server); })) << "the model server outlived the shell";
}

// A launcher that sets up the real program and runs it without exec, as wrapper scripts do:
// the real program is a grandchild of Kembry, out of reach of the parent-death signal.
fs::path write_launcher(const fs::path& at, const fs::path& real) {
  fs::create_directories(at.parent_path());
  test::write_file(at, fmt::format("#!/bin/sh\nLD_LIBRARY_PATH={}\nexport LD_LIBRARY_PATH\n{} \"$@\"\n",
                                   real.parent_path().string(), real.string()));
  fs::permissions(at, fs::perms::owner_all);
  return at;
}

// The fake becomes the real server, moved aside; the fixture's llama-server path is left free for
// a launcher in front of it.
fs::path move_server_behind_launcher(const test::LlamaFixture& f) {
  // The real server goes into a bin folder next to the fixture's executable, which is then renamed
  // away.
  const auto real = f.exe.parent_path() / "bin" / "llama-server-real";
  fs::create_directories(real.parent_path());
  fs::rename(f.exe, real);
  return real;
}

// 0 while the file is missing or empty; otherwise stoi reads the leading number, ignoring a
// trailing newline.
pid_t first_pid_in(const fs::path& file) {
  auto text = text_of(file);
  return text.empty() ? 0 : std::stoi(text);
}

TEST(Lifecycle, ASigkilledKembryTakesWhatItsChildrenStartedAlong) {
  struct Case {
    const char* what;
    bool shell;  // the headless shell with a server in its slot, else `invoke`
    bool guard_killed_first = false;  // and nothing spawned or reaped until Kembry is killed
  };
  for (const Case c : {Case{"invoke start_llama_model, server behind a launcher", false},
                       Case{"the headless shell, server behind a launcher", true},
                       Case{"the headless shell, server behind a launcher, its guard killed first", true, true}}) {
    SCOPED_TRACE(c.what);
    Session s;
    test::LlamaFixture f;
    // After these two calls the fixture's server path is the launcher script, and the fake server
    // runs behind it.
    const auto real = move_server_behind_launcher(f);
    write_launcher(f.exe, real);
    const auto port = test::free_port();
    const auto launches = s.dir / "launches";
    platform::ProcessSpec spec;
    if (c.shell) {
      spec = program_run(s, {"--headless"}, s.dir / "out.txt");
      spec.program = KEMBRY_TESTHOOKS_BINARY;
      // In the shell's slot the server starts already ready and records its pid, just as the
      // invoke case does through extraArgs.
      spec.env_set.emplace_back("KEMBRY_TEST_MODEL_SERVER",
                                fmt::format("{} --port {} --fake-mode ready --fake-record {}", f.exe.string(), port,
                                            launches.string()));
    } else {
      json args = f.start_args(port, "503");
      args["extraArgs"].push_back("--fake-record");
      args["extraArgs"].push_back(launches.string());
      spec = program_run(s, {"invoke", "start_llama_model", args.dump()}, s.dir / "out.txt");
    }
    auto kembry = platform::ChildProcess::spawn(spec);
    ASSERT_TRUE(kembry) << kembry.error();
    // The recorded pid is the real server, the launcher's child, and the port taken by it shows it
    // has started.
    ASSERT_TRUE(eventually([&] { return first_pid_in(launches) > 0 && !platform::loopback_port_free(port); }))
        << text_of(s.dir / "out.txt");
    const pid_t server = first_pid_in(launches);
    if (c.guard_killed_first) {
      const pid_t guard = guard_of(kembry->pid());
      ASSERT_GT(guard, 0);
      ::kill(guard, SIGKILL);
      // Noticed at once: the dead one is reaped and a new one runs, with nothing else happening.
      ASSERT_TRUE(eventually([&] {
        // The killed guard must be gone from the children, so it was reaped, and another guard
        // must be present.
        auto children = test::children_of(kembry->pid());
        return guard_of(kembry->pid()) > 0 &&
               std::ranges::none_of(children, [&](const test::ChildOf& child) { return child.pid == guard; });
      })) << "the killed guard was not replaced";
    }

    ::kill(kembry->pid(), SIGKILL);
    ASSERT_TRUE(kembry->wait());
    EXPECT_TRUE(eventually([&] { return !test::process_running(server); })) << "the real server outlived Kembry";
    EXPECT_TRUE(eventually([&] { return platform::loopback_port_free(port); })) << "its port is still taken";
  }

  // A tool's own child: nvidia-smi that leaves a helper running while `invoke get_hardware_info`
  // waits for it.
  Session s;
  // Here the leftover is a child of the tool, not of a model server: nvidia-smi backgrounds a
  // sleep and records its pid through a .tmp and mv before waiting.
  const auto helper_file = s.dir / "helper.pid";
  fs::create_directories(s.dir / "bin");
  test::write_file(s.dir / "bin/nvidia-smi",
                   fmt::format("#!/bin/sh\nsleep 600 &\necho $! > {0}.tmp\nmv {0}.tmp {0}\nwait\n", helper_file.string()));
  fs::permissions(s.dir / "bin/nvidia-smi", fs::perms::owner_all);
  auto spec = program_run(s, {"invoke", "get_hardware_info"}, s.dir / "out.txt");
  spec.env_set.emplace_back("PATH", (s.dir / "bin").string() + ":" + std::getenv("PATH"));
  auto invoked = platform::ChildProcess::spawn(spec);
  ASSERT_TRUE(invoked) << invoked.error();
  ASSERT_TRUE(eventually([&] { return first_pid_in(helper_file) > 0; })) << "nvidia-smi was not started";
  const pid_t helper = first_pid_in(helper_file);
  ::kill(invoked->pid(), SIGKILL);
  ASSERT_TRUE(invoked->wait());
  EXPECT_TRUE(eventually([&] { return !test::process_running(helper); })) << "nvidia-smi's helper outlived invoke";
}

TEST(Lifecycle, ALaterInstanceStopsOnlyALeftoverThatIsProvablyOurs) {
  Session s;
  Listener ours = start_listener(s.dir.path());
  fs::create_directories(s.dir / "other");
  Listener other = start_listener(s.dir / "other");
  // Both lambdas dereference the read results, so they assume the process can be read at the time
  // they are called.
  auto times = [](pid_t pid) { return platform::read_process_times("/", pid)->start_time; };
  auto exe = [](pid_t pid) { return *platform::read_process_executable("/", pid); };
  // Records of owners that died (nobody holds them): one matches its server in every point,
  // one names a live process that started at another time (a reused pid), one a wrong port.
  write_record(s.records(), "server-1-1.json", ours.process.pid(), times(ours.process.pid()), exe(ours.process.pid()),
               ours.port);
  write_record(s.records(), "server-1-2.json", other.process.pid(), times(other.process.pid()) + 1,
               exe(other.process.pid()), other.port);
  write_record(s.records(), "server-1-3.json", other.process.pid(), times(other.process.pid()),
               exe(other.process.pid()), static_cast<std::uint16_t>(other.port + 1));

  // Any command serves to start a process that looks at the records; get_running_model is one with
  // a short, fixed answer.
  auto r = platform::run_process(program_run(s, {"invoke", "get_running_model"}, s.dir / "out.txt"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status.code, 0) << text_of(s.dir / "out.txt");
  EXPECT_EQ(text_of(s.dir / "out.txt"), "{\"ok\":null}\n");

  // The listener is the test's own child, so the test sees how it ended: SIGKILL, sent by the
  // later instance.
  auto stopped = ours.process.wait_for(30s);
  ASSERT_TRUE(stopped && *stopped) << "the leftover was not stopped";
  EXPECT_EQ((*stopped)->signal, SIGKILL);
  // try_wait yields an engaged optional whose inner value is empty while the process still runs.
  auto left = other.process.try_wait();
  ASSERT_TRUE(left);
  EXPECT_FALSE(*left) << "a process that is not provably ours is left alone";
  EXPECT_TRUE(fs::is_empty(s.records())) << "every record of a dead owner is dropped";
  (void)other.process.kill_group();
  (void)other.process.wait();
}

TEST(Lifecycle, ASecondStartHandsOverWhateverItsArguments) {
  Session s;
  auto shell = platform::ChildProcess::spawn(program_run(s, {"--headless"}, s.dir / "shell.txt"));
  ASSERT_TRUE(shell) << shell.error();
  // The socket file in the instance folder is what the test waits on before the second starts.
  ASSERT_TRUE(eventually([&] { return fs::exists(s.runtime / "kembry" / "com.kembry.desktop.sock"); }))
      << text_of(s.dir / "shell.txt");
  // A file path, a --listen with a bad value and an unknown flag all hand over to the running
  // instance: status 0 and no output at all.
  for (std::vector<std::string> args : {std::vector<std::string>{"/path/x.gguf"}, {"--listen", "nonsense"}, {"--what"}}) {
    auto second = platform::run_process(program_run(s, args, s.dir / "second.txt"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->status.code, 0) << args.front() << ": " << text_of(s.dir / "second.txt");
    EXPECT_EQ(text_of(s.dir / "second.txt"), "");
  }
  ::kill(shell->pid(), SIGTERM);
  auto ended = shell->wait_for(60s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->code, 0);

  // With no instance running, a malformed start still fails with the usage text.
  for (std::vector<std::string> args : {std::vector<std::string>{"/path/x.gguf"}, {"--listen", "nonsense"}}) {
    auto alone = platform::run_process(program_run(s, args, s.dir / "alone.txt"));
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->status.code, 2);
    EXPECT_NE(text_of(s.dir / "alone.txt").find("usage: kembry"), std::string::npos);
  }
}

namespace {

// Whether some process holds the instance lock; asked without taking it.
bool instance_lock_held(const Session& s) {
  int fd = ::open((s.runtime / "kembry" / "com.kembry.desktop.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  bool held = ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

struct Start {
  std::vector<std::string> args;
  platform::ChildProcess process;
  fs::path out;
};

// Every process is spawned before any is waited on, so they race. A failed spawn is reported and
// left out, so an index in the result need not match the same index in list.
std::vector<Start> start_all(const Session& s, const std::vector<std::vector<std::string>>& list, const std::string& tag) {
  std::vector<Start> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto file = s.dir / fmt::format("{}-{}.txt", tag, i);
    auto child = platform::ChildProcess::spawn(program_run(s, list[i], file));
    EXPECT_TRUE(child) << child.error();
    if (child) out.push_back({list[i], std::move(*child), file});
  }
  return out;
}

}  // namespace

TEST(Lifecycle, RacingStartsLeaveExactlyOneInstanceAndTheOthersHandOver) {
  const std::vector<std::string> plain = {"--headless"}, unknown = {"--what"};
  // Starts at once, with and without arguments: one plain start runs, every other plain start
  // hands over; a start with an unknown argument hands over too, unless no instance had taken
  // the lock yet when it looked (then it prints the usage, status 2).
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    Session s;
    std::vector<std::vector<std::string>> list;
    // Eight starts, alternating an unknown flag and a plain headless start.
    for (int i = 0; i < 4; ++i) {
      list.push_back(unknown);
      list.push_back(plain);
    }
    auto starts = start_all(s, list, "start");
    // Collects the starts whose try_wait reports them as still running; a start whose state cannot
    // be read is not counted.
    auto still_running = [&] {
      std::vector<Start*> out;
      for (auto& st : starts) {
        auto ended = st.process.try_wait();
        if (ended && !*ended) out.push_back(&st);
      }
      return out;
    };
    // The one instance that won keeps running, so the wait is for all but at most one start to
    // end.
    ASSERT_TRUE(eventually([&] { return still_running().size() <= 1; }, 60s)) << "the other starts did not end";
    auto running = still_running();
    for (auto& st : starts) {
      auto ended = st.process.try_wait();
      ASSERT_TRUE(ended);
      if (!*ended) continue;
      const int code = (*ended)->code;
      if (st.args == plain) {
        EXPECT_EQ(code, 0) << text_of(st.out);
      } else {
        // An unknown flag either handed over (0) or found no instance holding the lock yet and
        // printed usage (2).
        EXPECT_TRUE(code == 0 || (code == 2 && text_of(st.out).find("usage: kembry") != std::string::npos))
            << code << ": " << text_of(st.out);
      }
    }
    ASSERT_EQ(running.size(), 1u) << "exactly one instance runs";
    EXPECT_EQ(running.front()->args, plain);
    ::kill(running.front()->process.pid(), SIGTERM);
    auto ended = running.front()->process.wait_for(60s);
    ASSERT_TRUE(ended && *ended);
  }

  // A burst while the first instance has the lock but may still be setting up: every start
  // hands over and exits 0, whatever its arguments.
  Session s;
  auto first = platform::ChildProcess::spawn(program_run(s, plain, s.dir / "first.txt"));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(eventually([&] { return instance_lock_held(s); })) << text_of(s.dir / "first.txt");
  // 24 starts with an unknown flag and 6 plain ones, all after the lock is held, so none may print
  // usage.
  std::vector<std::vector<std::string>> list(24, unknown);
  for (int i = 0; i < 6; ++i) list.push_back(plain);
  auto starts = start_all(s, list, "burst");
  for (auto& st : starts) {
    auto ended = st.process.wait_for(60s);
    ASSERT_TRUE(ended && *ended) << "a start did not end";
    EXPECT_EQ((*ended)->code, 0) << st.args.front() << ": " << text_of(st.out);
  }
  auto still = first->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still) << "the first instance runs on";
  ::kill(first->pid(), SIGTERM);
  auto ended = first->wait_for(60s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->code, 0);
}

TEST(Lifecycle, ALauncherThatBackgroundsItsServerAndExitsLeavesNothingBehind) {
  struct Case {
    const char* what;
    bool shell;  // the headless shell with the launcher in its slot, else `invoke start_llama_model`
  };
  for (const Case c : {Case{"invoke start_llama_model", false}, Case{"the headless shell, stop and SIGTERM", true}}) {
    SCOPED_TRACE(c.what);
    Session s;
    test::LlamaFixture f;
    const auto real = move_server_behind_launcher(f);
    // Whatever the launcher starts carries the mark, wherever it was reparented.
    const auto mark = fmt::format("KEMBRY_TEST_MARK={}-{}", ::getpid(), c.shell ? "shell" : "invoke");
    // The launcher exports the mark, starts the real server in the background and exits 0, so the
    // server is reparented away from Kembry and only the mark still ties it to this test.
    test::write_file(f.exe, fmt::format("#!/bin/sh\nexport {}\n{} \"$@\" &\nexit 0\n", mark, real.string()));
    fs::permissions(f.exe, fs::perms::owner_all);
    const auto port = test::free_port();
    platform::ProcessSpec spec;
    if (c.shell) {
      spec = program_run(s, {"--headless", "--ready-file", (s.dir / "ready").string()}, s.dir / "out.txt");
      spec.program = KEMBRY_TESTHOOKS_BINARY;
      spec.env_set.emplace_back("KEMBRY_TEST_MODEL_SERVER",
                                fmt::format("{} --port {} --fake-mode ready", f.exe.string(), port));
    } else {
      // Loading for ever: only the launcher's end can end the start.
      spec = program_run(s, {"invoke", "start_llama_model", f.start_args(port, "503").dump()}, s.dir / "out.txt");
    }
    auto kembry = platform::ChildProcess::spawn(spec);
    ASSERT_TRUE(kembry) << kembry.error();

    if (c.shell) {
      ASSERT_TRUE(eventually([&] { return fs::exists(s.dir / "ready"); })) << text_of(s.dir / "out.txt");
      PageSocket page(s.dir / "ready");
      // The launcher's end seen by a status poll: the record goes, and so must its server.
      ASSERT_TRUE(eventually([&] {
        auto reply = page.call("cmd", "get_running_model");
        return reply.contains("ok") && reply["ok"].is_null();
      })) << "the ended launcher stays recorded";
      EXPECT_TRUE(eventually([&] { return processes_with_environment(mark).empty(); }))
          << "the launcher's server outlived the record";
      // The stop must still answer ok when no server is recorded.
      EXPECT_TRUE(page.call("cmd", "stop_llama_model").contains("ok"));
      ::kill(kembry->pid(), SIGTERM);
    }
    auto ended = kembry->wait_for(60s);
    ASSERT_TRUE(ended && *ended) << "Kembry did not end";
    if (c.shell) {
      EXPECT_EQ((*ended)->code, 0) << text_of(s.dir / "out.txt");
    } else {
      // invoke ends with status 1, and its reply is the text about the model process exiting
      // unexpectedly after its start.
      EXPECT_EQ((*ended)->code, 1);
      EXPECT_NE(last_line(text_of(s.dir / "out.txt")).find("模型进程启动后意外退出"), std::string::npos)
          << text_of(s.dir / "out.txt");
    }
    std::vector<pid_t> left;
    EXPECT_TRUE(eventually([&] { return (left = processes_with_environment(mark)).empty(); }))
        << "the launcher's server outlived Kembry: " << left.front();
    // Polled, since the port frees only once the reparented server has ended.
    EXPECT_TRUE(eventually([&] { return platform::loopback_port_free(port); })) << "its port is still taken";
  }
}

TEST(Lifecycle, ARestartLeavesNoChildOfTheOldProgramBehind) {
  Session s;
  auto spec = program_run(s, {"--headless", "--ready-file", (s.dir / "ready").string()}, s.dir / "out.txt");
  spec.program = KEMBRY_TESTHOOKS_BINARY;
  spec.env_set.emplace_back("KEMBRY_TEST_MODEL_SERVER", "/bin/sleep 600");
  // Children the process runner did not start, as a web view's helpers: one runs, one has
  // ended and was never reaped.
  spec.env_set.emplace_back("KEMBRY_TEST_STRAY_CHILDREN", "/bin/sleep 600,/bin/true");
  auto shell = platform::ChildProcess::spawn(spec);
  ASSERT_TRUE(shell) << shell.error();
  // Counts occurrences of "\"started\"" in the report, one for each time the program came up.
  auto starts = [&] {
    auto report = text_of(s.dir / "report.jsonl");
    std::size_t count = 0;
    for (auto at = report.find("\"started\""); at != std::string::npos; at = report.find("\"started\"", at + 1)) ++count;
    return count;
  };
  // Exactly one start and the ready file, so the socket below reaches the first program.
  ASSERT_TRUE(eventually([&] { return starts() == 1 && fs::exists(s.dir / "ready"); })) << text_of(s.dir / "out.txt");
  // The model server, the guard and the two strays at least.
  const auto before = test::children_of(shell->pid());
  ASSERT_GT(guard_of(shell->pid()), 0);
  // Taken before the restart, so the pids of every old child can be compared with the new ones.
  ASSERT_GE(before.size(), 4u);

  {
    // Inside a block so the socket is closed once the restart has answered, before the wait for
    // the second start.
    PageSocket page(s.dir / "ready");
    EXPECT_TRUE(page.call("op", "process.restart").contains("ok"));
  }
  ASSERT_TRUE(eventually([&] { return starts() == 2; })) << "the program did not start anew: " << text_of(s.dir / "out.txt");
  // After the restart no child may be a zombie, and none may be a pid that was a child before.
  for (const auto& child : test::children_of(shell->pid())) {
    EXPECT_NE(child.state, 'Z') << "a zombie child " << child.pid << " (" << child.name << ")";
    EXPECT_TRUE(std::ranges::none_of(before, [&](const test::ChildOf& old) { return old.pid == child.pid; }))
        << "a child of the old program is still ours: " << child.pid << " (" << child.name << ")";
  }
  ::kill(shell->pid(), SIGTERM);
  auto ended = shell->wait_for(60s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->code, 0);
}

namespace {

// A headless shell of the test build that reports its starts.
struct ReportingShell {
  platform::ChildProcess process;
  // Held by reference: the Session must outlive the ReportingShell.
  const Session& session;
  std::size_t starts() const {
    auto report = text_of(session.dir / "report.jsonl");
    std::size_t count = 0;
    for (auto at = report.find("\"started\""); at != std::string::npos; at = report.find("\"started\"", at + 1)) ++count;
    return count;
  }
};

// The test build with a ready file, so the socket can be found, and start reporting.
platform::ProcessSpec reporting_shell(const Session& s) {
  auto spec = program_run(s, {"--headless", "--ready-file", (s.dir / "ready").string()}, s.dir / "out.txt");
  spec.program = KEMBRY_TESTHOOKS_BINARY;
  return spec;
}

}  // namespace

TEST(Lifecycle, AnExitSignalWhileRestartingEndsTheProgramThroughItsExitPath) {
  // The restart stops at a point, the signal comes, the restart goes on.
  struct Case {
    const char* point;
    std::size_t starts;  // the old image ends itself, or the new one takes the signal
  };
  for (const Case c : {Case{"restarting", 1}, Case{"held", 2}}) {
    SCOPED_TRACE(c.point);
    Session s;
    const auto gate = s.dir / "gate";
    fs::create_directories(gate);
    auto spec = reporting_shell(s);
    spec.env_set.emplace_back("KEMBRY_TEST_RESTART_GATE", gate.string());
    auto started = platform::ChildProcess::spawn(spec);
    ASSERT_TRUE(started) << started.error();
    ReportingShell shell{std::move(*started), s};
    ASSERT_TRUE(eventually([&] { return shell.starts() == 1 && fs::exists(s.dir / "ready"); }))
        << text_of(s.dir / "out.txt");
    {
      PageSocket page(s.dir / "ready");
      EXPECT_TRUE(page.call("op", "process.restart").contains("ok"));
    }
    // At each point the program waits until a matching ".go" file appears; the signal is sent
    // before releasing the chosen point, then the loop stops. "restarting" is hit first, so that
    // case never releases "held".
    for (const char* point : {"restarting", "held"}) {
      ASSERT_TRUE(eventually([&] { return fs::exists(gate / point); })) << "the restart did not reach " << point;
      if (std::string_view(point) == c.point) ::kill(shell.process.pid(), SIGTERM);
      test::write_file(gate / (std::string(point) + ".go"), "");
      if (std::string_view(point) == c.point) break;
    }
    auto ended = shell.process.wait_for(60s);
    // A lost signal leaves the shell running, so it is killed and reaped before the failure ends
    // the test.
    if (!ended || !*ended) {
      (void)shell.process.kill_group();
      (void)shell.process.wait();
      FAIL() << "the signal was lost: the program runs on";
    }
    // Signal 0 and code 0 mean the program exited by its own exit path, not through the signal's
    // default action.
    EXPECT_EQ((*ended)->signal, 0) << "ended by the signal's default action: " << platform::exit_status_text(**ended);
    EXPECT_EQ((*ended)->code, 0) << text_of(s.dir / "out.txt");
    EXPECT_EQ(shell.starts(), c.starts);
  }
}

TEST(Lifecycle, WhatKembryOpensForTheUserOutlivesIt) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    Session s;
    // The generic xdg-open: the browser runs in the foreground and xdg-open waits for it.
    fs::create_directories(s.dir / "bin");
    const auto d = s.dir.path().string();
    // The fake opener records its pid, then runs a shell in the foreground that records its own
    // pid through a .tmp and mv before exec sleep, so the opener waits on that "browser".
    test::write_file(s.dir / "bin/xdg-open",
                     fmt::format("#!/bin/sh\necho $$ > {0}/opener\n"
                                 "sh -c 'echo $$ > {0}/browser.tmp; mv {0}/browser.tmp {0}/browser; exec sleep 600'\n",
                                 d));
    fs::permissions(s.dir / "bin/xdg-open", fs::perms::owner_all);
    auto spec = reporting_shell(s);
    spec.env_set.emplace_back("PATH", (s.dir / "bin").string() + ":" + std::getenv("PATH"));
    auto kembry = platform::ChildProcess::spawn(spec);
    ASSERT_TRUE(kembry) << kembry.error();
    ASSERT_TRUE(eventually([&] { return fs::exists(s.dir / "ready"); })) << text_of(s.dir / "out.txt");
    {
      PageSocket page(s.dir / "ready");
      // The default of 1 makes a reply without "ok" differ from null; only an ok whose value is
      // null passes.
      EXPECT_EQ(page.call("op", "opener.open_url", {{"url", "https://example.com/"}}).value("ok", json(1)), json());
    }
    ASSERT_TRUE(eventually([&] { return first_pid_in(s.dir / "browser") > 0; })) << "the browser did not start";
    const pid_t opener = first_pid_in(s.dir / "opener");
    const pid_t browser = first_pid_in(s.dir / "browser");

    ::kill(kembry->pid(), sig);
    auto ended = kembry->wait_for(60s);
    ASSERT_TRUE(ended && *ended) << "Kembry did not end";
    // Only SIGTERM gives an exit status to check; SIGKILL leaves none.
    if (sig == SIGTERM) {
      EXPECT_EQ((*ended)->code, 0) << text_of(s.dir / "out.txt");
    }
    // Everything started with Kembry's environment: what a SIGKILL leaves to the guard is done
    // once the guard has gone too.
    const std::vector<pid_t> users = {std::min(opener, browser), std::max(opener, browser)};
    std::vector<pid_t> left;
    // Exactly these two may still carry Kembry's environment; any other process started with it,
    // the guard included, must be gone.
    EXPECT_TRUE(eventually([&] {
      left = processes_with_environment("KEMBRY_TEST_REPORT_FILE=" + (s.dir / "report.jsonl").string());
      std::ranges::sort(left);
      return left == users;
    })) << "left running: " << fmt::format("{}", fmt::join(left, " ")) << "; the user's: " << opener << " " << browser;
    EXPECT_TRUE(test::process_running(opener)) << "xdg-open was ended with Kembry";
    EXPECT_TRUE(test::process_running(browser)) << "the browser was ended with Kembry";
    ::kill(browser, SIGKILL);
    ::kill(opener, SIGKILL);
  }
}

TEST(Lifecycle, AToolWhoseHelperHoldsItsOutputDoesNotHoldUpTheCommand) {
  // nvidia-smi answers at once and leaves a helper in a session of its own that holds its
  // standard output and error.
  Session s;
  fs::create_directories(s.dir / "bin");
  const auto holder_file = s.dir / "holder";
  // The helper's own session keeps it out of the tool's group, and it inherits the tool's output.
  // The tool waits until the helper has written its pid, then exits 9.
  test::write_file(s.dir / "bin/nvidia-smi",
                   fmt::format("#!/bin/sh\nsetsid sh -c 'echo $$ > {0}.tmp; mv {0}.tmp {0}; exec sleep 600' &\n"
                               "while [ ! -e {0} ]; do sleep 0.01; done\nexit 9\n",
                               holder_file.string()));
  fs::permissions(s.dir / "bin/nvidia-smi", fs::perms::owner_all);
  auto spec = program_run(s, {"invoke", "get_hardware_info"}, s.dir / "out.txt");
  spec.env_set.emplace_back("PATH", (s.dir / "bin").string() + ":" + std::getenv("PATH"));
  auto invoked = platform::ChildProcess::spawn(spec);
  ASSERT_TRUE(invoked) << invoked.error();
  auto ended = invoked->wait_for(60s);
  // Read after the wait: by then the tool has seen the file, so the pid is there if the tool ran
  // at all.
  const pid_t holder = first_pid_in(holder_file);
  ASSERT_GT(holder, 0) << "nvidia-smi was not started";
  EXPECT_TRUE(ended && *ended) << "the command waited for the helper";
  if (ended && *ended) {
    EXPECT_EQ((*ended)->code, 0) << text_of(s.dir / "out.txt");
    // The tool's exit status 9 still ends in an ok reply, not an error.
    EXPECT_TRUE(last_line(text_of(s.dir / "out.txt")).starts_with("{\"ok\":")) << text_of(s.dir / "out.txt");
  }
  ::kill(holder, SIGKILL);
  // A command still running is killed with its group and reaped, so nothing of it outlives the
  // test.
  if (!ended || !*ended) {
    (void)invoked->kill_group();
    (void)invoked->wait();
  }
}
