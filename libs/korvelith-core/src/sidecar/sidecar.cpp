// Supervised sidecar processes: life record, handle, spawn, output forwarding, reaping.

#include "korvelith_core/sidecar.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "korvelith_core/leash.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/utf8.hpp"

namespace korvelith_core::sidecar {

namespace asio = boost::asio;

namespace {

// The first `max` scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view s, size_t max) {
  // Counts lead bytes only, as continuation bytes have the form 10xxxxxx. Cutting just before lead
  // byte max + 1 never splits a character: for "aéb" and max 2 the cut falls at byte 3, after both
  // bytes of "é".
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == max) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

std::string show(std::optional<int32_t> v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

// Completed once by a forwarder when it ends, so the supervisor can wait for it with a
// time limit.
using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

void handle_line(std::string_view raw, const std::string& name, SidecarLife& life, const LineObserver& observer) {
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
  if (raw.empty()) return;
  std::string line = utf8::lossy(raw);
  // An observer that returns true consumes the line: it is neither logged nor kept for the death
  // report.
  if (observer && *observer && (*observer)(line)) return;
  log::line(name, line);
  life.record_output(line);
}

// Splits a child's output into lines. Only new bytes are searched for the line end, and
// a line is cut at kMaxLineBytes: the part kept is handled at once, the rest is dropped
// up to the next line feed, so a `\r`-only progress bar or binary output costs a bounded
// buffer however long the child runs.
class LineSplitter {
 public:
  // Keeps references only, so the name, life and observer must outlive the splitter; forward_lines
  // holds all three in its coroutine frame.
  LineSplitter(const std::string& name, SidecarLife& life, const LineObserver& observer)
      : name_(name), life_(life), observer_(observer) {}

  void feed(std::string_view data) {
    while (!data.empty()) {
      const void* nl = std::memchr(data.data(), '\n', data.size());
      const size_t take = nl ? static_cast<const char*>(nl) - data.data() : data.size();
      if (dropping_) {
        // Still inside the cut line: the whole chunk is discarded and dropping_ stays set for the
        // next one.
        if (!nl) return;
        dropping_ = false;
        data.remove_prefix(take + 1);
        continue;
      }
      // pending_ never grows past kMaxLineBytes, so this subtraction cannot wrap.
      const size_t room = kMaxLineBytes - pending_.size();
      // A line of exactly kMaxLineBytes is not cut: when its line feed arrives, take is 0 and room
      // is 0, and it is flushed whole.
      if (take > room) {
        pending_.append(data.substr(0, room));
        flush();
        log::info(name_, "output line longer than {} bytes was cut", kMaxLineBytes);
        dropping_ = true;
        data.remove_prefix(room);
        continue;
      }
      pending_.append(data.substr(0, take));
      if (!nl) return;
      flush();
      data.remove_prefix(take + 1);
    }
  }

  // A last line without a line feed still counts.
  void end() {
    // While dropping, the kept part of the line has already been handled, so there is nothing left
    // to flush.
    if (!dropping_) flush();
  }

 private:
  void flush() {
    handle_line(pending_, name_, life_, observer_);
    pending_.clear();
  }

  const std::string& name_;
  SidecarLife& life_;
  const LineObserver& observer_;
  std::string pending_;
  bool dropping_ = false;
};

// Reads one output stream of the child to its end, so the child never blocks on a full
// pipe, whatever it prints.
rt::Task<void> forward_lines(process::Fd stream, std::string name, std::shared_ptr<SidecarLife> life,
                             LineObserver observer) {
  // release() hands the descriptor to the stream_descriptor, which closes it when the coroutine
  // ends.
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, stream.release());
  LineSplitter lines(name, *life, observer);
  std::vector<char> buf(8192);
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await sd.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Bytes are fed before the error is looked at, so data delivered together with an error is not
    // lost.
    if (n > 0) lines.feed(std::string_view(buf.data(), n));
    if (ec) break;
  }
  lines.end();
}

// Reaps the child, then publishes its end in a fixed order: exited first, so no signal goes to a
// pid the kernel may reuse; then the output is drained; then the life is marked dead, so a death
// report can include the last lines; the callback runs last.
rt::Task<void> supervise(process::Child child, std::string name, std::shared_ptr<std::atomic<bool>> exited,
                         std::shared_ptr<Done> stdout_done, std::shared_ptr<Done> stderr_done,
                         std::shared_ptr<SidecarLife> life, ExitCallback on_exit) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<int32_t> code, sig;
  auto status = co_await child.async_wait();
  if (!status) {
    log::info(name, "wait failed: {}", status.error().message());
  } else {
    code = status->code();
    sig = status->signal();
  }
  exited->store(true, std::memory_order_release);
  // A grandchild may hold the pipes open, so the output gets three seconds in all after the
  // exit: enough for a loaded machine to read what the child wrote last (a second was not).
  const auto drained_by = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Both streams share one deadline. If stdout takes two seconds to finish, stderr has at most one
  // left; past the deadline the wait is clamped to zero.
  for (auto& done : {stdout_done, stderr_done}) {
    const auto left = std::max(std::chrono::steady_clock::duration::zero(), drained_by - std::chrono::steady_clock::now());
    co_await (done->async_receive(asio::experimental::as_tuple(asio::use_awaitable)) || rt::sleep_for(left));
  }
  log::info(name, "terminated (exit {}, signal {})", show(code), show(sig));
  life->mark_dead(code, sig);
  if (on_exit) on_exit();
}

void start_forwarder(process::Fd stream, const std::string& name, const std::shared_ptr<SidecarLife>& life,
                     const LineObserver& observer, const std::shared_ptr<Done>& done) {
  // The lambda captures nothing and takes its state as parameters, because parameters are kept in
  // the coroutine frame while captures would vanish with the temporary lambda.
  rt::spawn(name, [](process::Fd stream, std::string name, std::shared_ptr<SidecarLife> life,
                     LineObserver observer, std::shared_ptr<Done> done) -> rt::Task<void> {
    try {
      co_await forward_lines(std::move(stream), name, life, observer);
    } catch (const std::exception& e) {
      log::info(name, "output forwarding failed: {}", e.what());
    }
    // Sent after a failure as well, so supervise need not wait out its time limit. The channel has
    // one buffer slot, so the message is kept even if nobody is receiving yet.
    done->try_send(boost::system::error_code{});
  }(std::move(stream), name, life, observer, done));
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::shared_ptr<SidecarLife> SidecarLife::create() { return std::make_shared<SidecarLife>(); }

void SidecarLife::record_output(std::string_view line) {
  // Cut to kLineChars before the lock is taken, which keeps the copying out of the critical
  // section.
  std::string kept(first_chars(line, kLineChars));
  std::lock_guard l(ring_m_);
  if (ring_.size() >= kRingLines) ring_.pop_front();
  ring_.push_back(std::move(kept));
}

std::optional<int32_t> SidecarLife::exit_code() const {
  // Empty while the process lives, and also after death by a signal, when there is no exit code.
  if (is_alive()) return std::nullopt;
  std::lock_guard l(status_m_);
  return code_;
}

void SidecarLife::mark_dead(std::optional<int32_t> code, std::optional<int32_t> signal) {
  {
    // The status is stored before alive_ turns false with release order, so a reader that sees the
    // process dead finds its code or signal already in place.
    std::lock_guard l(status_m_);
    code_ = code;
    signal_ = signal;
  }
  alive_.store(false, std::memory_order_release);
}

std::optional<std::string_view> signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGBUS: return "SIGBUS";
    case SIGSEGV: return "SIGSEGV";
    case SIGPIPE: return "SIGPIPE";
    case SIGTERM: return "SIGTERM";
    default: return std::nullopt;
  }
}

std::string SidecarLife::death_note() const {
  std::lock_guard l(status_m_);
  // An exit code takes precedence over a signal; with neither, as after a failed wait, the last
  // sentence of the function applies.
  if (code_) return "exited with status " + std::to_string(*code_);
  if (signal_) {
    // Only a kill the app did not send points at the kernel.
    if (*signal_ == SIGKILL && stop_requested()) return "was stopped by Korvelith";
    if (*signal_ == SIGKILL) return "was killed by SIGKILL (on Linux, usually the kernel OOM killer)";
    if (auto n = signal_name(*signal_)) return "was killed by " + std::string(*n);
    return "was killed by signal " + std::to_string(*signal_);
  }
  return "exited (output stream closed without a status)";
}

// Gives text such as "name exited with status 1 before becoming ready. Last output: a | b".
// death_note() has released the status lock before the ring lock is taken, so the two are never
// held together here.
std::string SidecarLife::death_report(std::string_view name, std::string_view context) const {
  std::string out = std::string(name) + " " + death_note() + " " + std::string(context);
  std::lock_guard l(ring_m_);
  if (!ring_.empty()) {
    out += ". Last output: ";
    for (size_t i = 0; i < ring_.size(); ++i) {
      if (i > 0) out += " | ";
      out += ring_[i];
    }
  }
  return out;
}

std::deque<std::string> SidecarLife::last_lines() const {
  std::lock_guard l(ring_m_);
  return ring_;
}

// ---------------------------------------------------------------------------------------

ChildHandle& ChildHandle::operator=(ChildHandle&& o) noexcept {
  if (this != &o) {
    // The child held so far is killed before its members are overwritten; afterwards nothing here
    // could reach it.
    kill();
    name_ = std::move(o.name_);
    life_ = std::move(o.life_);
    killed_ = std::move(o.killed_);
    exited_ = std::move(o.exited_);
    stdin_ = std::move(o.stdin_);
    pidfd_ = std::move(o.pidfd_);
    pid_ = std::exchange(o.pid_, 0);
  }
  return *this;
}

// Can be called repeatedly. Standard input is closed on every call, even for a child that has
// already ended, but the exchange on killed_ lets only the first call go on to the signal.
void ChildHandle::kill() {
  if (!stdin_) return;  // moved from
  {
    std::lock_guard l(stdin_->m);
    stdin_->fd.reset();
  }
  if (killed_->exchange(true)) return;
  if (exited_->load(std::memory_order_acquire)) return;
  if (!life_->is_alive()) return;
  log::info(name_, "killing pid {}", pid_);
  // Noted before the signal is sent, so that death_note() does not blame the kernel for this
  // SIGKILL.
  life_->note_stop_requested();
  (void)signal(SIGKILL);
}

std::error_code ChildHandle::signal(int sig) const {
  if (!exited_ || exited_->load(std::memory_order_acquire)) return std::make_error_code(std::errc::no_such_process);
  // As a pid_t, a number above INT_MAX would turn negative, and kill(2) reads zero and negative
  // values as process groups.
  if (pid_ == 0 || pid_ > static_cast<uint32_t>(INT_MAX)) return std::make_error_code(std::errc::invalid_argument);
  // Through the pidfd the kernel itself refuses a child that has been reaped meanwhile.
  if (pidfd_) {
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0) return {errno, std::system_category()};
    return {};
  }
  return process::send_signal(static_cast<pid_t>(pid_), sig);
}

std::expected<ChildHandle, std::string> spawn_supervised(std::string name, process::Command command,
                                                         std::shared_ptr<SidecarLife> life, LineObserver observer,
                                                         ExitCallback on_exit) {
  command.std_in(process::Stdio::Piped).std_out(process::Stdio::Piped).std_err(process::Stdio::Piped);
  command.kill_on_drop(true);
  std::expected<process::Child, std::error_code> child = std::unexpected(std::error_code());
  {
    // Held only around the spawn. It keeps bind_ephemeral_port from probing at the same time, when
    // a freshly forked child could inherit the probe's listening socket and keep the port taken
    // until its exec.
    SpawnGuard guard = spawn_guard();
    child = leash::spawn(command);
  }
  if (!child) return std::unexpected("spawn " + name + ": " + child.error().message());

  ChildHandle h;
  h.name_ = name;
  h.life_ = life;
  h.pid_ = child->pid() > 0 ? static_cast<uint32_t>(child->pid()) : 0;
  h.stdin_ = std::make_unique<ChildHandle::StdinSlot>();
  h.stdin_->fd = child->take_stdin();
  // The handle needs its own duplicate because the child object moves into supervise. The lower
  // bound of 3 keeps the copy off the standard stream numbers.
  if (child->pidfd() >= 0) h.pidfd_ = process::Fd(::fcntl(child->pidfd(), F_DUPFD_CLOEXEC, 3));

  auto stdout_done = std::make_shared<Done>(rt::executor(), 1);
  auto stderr_done = std::make_shared<Done>(rt::executor(), 1);
  // The streams and stdin must be taken out before the child is moved into supervise below.
  start_forwarder(child->take_stdout(), name, life, observer, stdout_done);
  start_forwarder(child->take_stderr(), name, life, observer, stderr_done);

  // Created before supervise starts, as both sides share this flag: the supervisor sets it and the
  // handle reads it before signalling.
  h.exited_ = std::make_shared<std::atomic<bool>>(false);
  rt::spawn(name, supervise(std::move(*child), name, h.exited_, stdout_done, stderr_done, life, std::move(on_exit)));
  h.killed_ = std::make_shared<std::atomic<bool>>(false);
  return h;
}

}  // namespace korvelith_core::sidecar
