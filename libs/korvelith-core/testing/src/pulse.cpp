/*
 * Runs a private PulseAudio server out of a temporary folder, with a null sink as the speaker and
 * a fifo as the microphone. The constructor writes the startup script, spawns the daemon and waits
 * until its unix socket accepts; tools are then pointed at that socket through PULSE_SERVER. Tests
 * write samples into the fifo, list who is recording, and can pause, resume or kill the daemon.
 * daemon_ is empty when the spawn failed or after kill(), and the methods that signal the daemon
 * then do nothing.
 */
#include "korvelith_testing/pulse.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace korvelith_testing {

PulseRecorder::PulseRecorder() {
  namespace proc = korvelith_core::process;
  proc::Command cmd("parecord");
  // The output is thrown away: the process matters as a recording client, not for its data. If the
  // spawn fails, child_ stays empty.
  cmd.arg("--raw").std_in(proc::Stdio::Null).std_out(proc::Stdio::Null).std_err(proc::Stdio::Null).kill_on_drop(true);
  if (auto child = proc::Child::spawn(cmd)) child_.emplace(std::move(*child));
}

PulseTestServer::PulseTestServer() : PulseTestServer(Options{}) {}

PulseTestServer::PulseTestServer(Options options) {
  const auto socket = dir_ / "native";
  address_ = "unix:" + socket.string();
  for (const char* sub : {"run", "home", "state"}) std::filesystem::create_directory(dir_ / sub);
  // The runtime folder is for its owner alone, as PulseAudio expects of it.
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  // The socket module comes last: once the socket accepts, the devices exist.
  write_file(dir_ / "server.pa",
             fmt::format("load-module module-null-sink sink_name=spk rate=48000 channels=2 format=float32le\n"
                         "load-module module-pipe-source source_name=mic file={} format=float32le rate={} channels={}\n"
                         "set-default-sink spk\n"
                         "set-default-source mic\n"
                         "load-module module-native-protocol-unix auth-anonymous=1 socket={}\n",
                         (dir_ / "mic.fifo").string(), options.mic_rate, options.mic_channels, socket.string()));
  korvelith_core::process::Command command("pulseaudio");
  // As root the server only warns; it needs no session bus, no real-time priority and
  // no shared memory.
  command
      .args({"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
             "--realtime=no", "--high-priority=no", "--log-target=file:" + (dir_ / "server.log").string(),
             "-F", (dir_ / "server.pa").string()})
      .env("HOME", (dir_ / "home").string())
      .env("XDG_RUNTIME_DIR", (dir_ / "run").string())
      .env("XDG_CONFIG_HOME", (dir_ / "home").string())
      .env("PULSE_RUNTIME_PATH", (dir_ / "run").string())
      .env("PULSE_STATE_PATH", (dir_ / "state").string())
      .env_remove("DBUS_SESSION_BUS_ADDRESS")
      .env_remove("DISPLAY")
      .std_in(korvelith_core::process::Stdio::Null)
      .std_out(korvelith_core::process::Stdio::Null)
      .std_err(korvelith_core::process::Stdio::Null)
      .kill_on_drop(true);
  auto child = korvelith_core::process::Child::spawn(command);
  if (!child) return;
  daemon_.emplace(std::move(*child));
  // The wait ends with true in two cases, an accepting socket or an exited daemon, so its result
  // alone does not mean that the server is up.
  ready_ = eventually([&] {
    if (unix_socket_accepts(socket)) return true;
    auto exited = daemon_->try_wait();
    return exited && exited->has_value();  // gave up: no use waiting
  });
  // Asking the socket again tells the two cases apart: a daemon that has exited no longer accepts.
  ready_ = ready_ && unix_socket_accepts(socket);
  env_.emplace("PULSE_SERVER", address_);
}

PulseTestServer::~PulseTestServer() { kill(); }

std::string PulseTestServer::log() const {
  std::error_code ec;
  if (!std::filesystem::exists(dir_ / "server.log", ec)) return {};
  return read_file(dir_ / "server.log");
}

bool PulseTestServer::feed_mic(std::span<const float> samples) const {
  // Without a reader, opening for writing would wait for one forever.
  const int fd = ::open((dir_ / "mic.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);
  // SIGPIPE is now ignored in the whole process and stays so. A reader that goes away therefore
  // makes write fail with EPIPE, which ends the loop instead of the test program.
  const auto* p = reinterpret_cast<const char*>(samples.data());
  std::size_t left = samples.size_bytes();
  // The descriptor is blocking again, so write waits while the fifo is full, and the call can take
  // as long as the server needs to drain it. A short write goes on from where it stopped.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  // True means the fifo took every byte, not that the server has already read them.
  return left == 0;
}

CommandRun PulseTestServer::tool(const std::string& program, const std::vector<std::string>& args) const {
  return run_program(program, args, {"PULSE_SERVER=" + address_});
}

std::vector<int> PulseTestServer::recording_pids() const {
  std::vector<int> pids;
  const auto run = tool("pactl", {"list", "source-outputs"});
  const std::string key = "application.process.id = \"";
  // Each match is followed by the number and a closing quote, where atoi stops: 4242" gives 4242.
  // A process with several recording streams is listed once for each.
  for (auto at = run.out.find(key); at != std::string::npos; at = run.out.find(key, at + 1))
    pids.push_back(std::atoi(run.out.c_str() + at + key.size()));
  return pids;
}

// A stopped daemon keeps its process and its sockets but answers nothing, which looks to clients
// like a hung server rather than a missing one.
void PulseTestServer::pause() {
  if (daemon_) korvelith_core::process::send_signal(daemon_->pid(), SIGSTOP);
}

void PulseTestServer::resume() {
  if (daemon_) korvelith_core::process::send_signal(daemon_->pid(), SIGCONT);
}

// SIGKILL also ends a daemon that is paused. The wait reaps it, and the reset turns a second call,
// such as the destructor's, into a no-op.
void PulseTestServer::kill() {
  if (!daemon_) return;
  korvelith_core::process::send_signal(daemon_->pid(), SIGKILL);
  (void)daemon_->wait();
  daemon_.reset();
}

}  // namespace korvelith_testing
