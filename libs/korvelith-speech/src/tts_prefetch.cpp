/*
 * Runs the speech sidecar in its prefetch mode and turns the progress lines it prints into
 * progress events for one job. run_prefetch builds the command, gives spawn_supervised a line hook
 * that feeds consume_progress_line, and then waits on a channel that the exit callback fills. The
 * exit code held by the shared SidecarLife decides between success and an error text.
 */
#include "korvelith_speech/tts_prefetch.hpp"

#include <cctype>
#include <charconv>
#include <memory>
#include <optional>

#include "korvelith_core/channel.hpp"
#include "korvelith_core/utf8.hpp"

namespace korvelith_speech::tts {

namespace rt = korvelith_core::rt;
namespace sidecar = korvelith_core::sidecar;

namespace {

// Digits with an optional leading plus sign, within 64 bits.
std::optional<std::uint64_t> unsigned_piece(std::string_view piece) {
  // std::from_chars takes no plus sign, so one is dropped here: "+12" gives 12, while "++12" and
  // "-1" still fail.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The end check refuses trailing characters, as in "12kb"; a value above 64 bits comes back
  // through ec.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

bool white(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// The result says whether the line carried the prefix, not whether it parsed. A prefixed line with
// missing or malformed numbers returns true without an event, and words after the second are
// ignored.
bool consume_progress_line(std::string_view line, const std::string& job_id, const progress::ProgressSender& sender) {
  if (!line.starts_with(kProgressPrefix)) return false;
  std::string_view rest = line.substr(kProgressPrefix.size());
  std::vector<std::string_view> pieces;
  while (pieces.size() < 2) {
    while (!rest.empty() && white(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    std::size_t n = 0;
    while (n < rest.size() && !white(rest[n])) ++n;
    pieces.push_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  if (pieces.size() < 2) return true;
  const auto done = unsigned_piece(pieces[0]);
  const auto total = unsigned_piece(pieces[1]);
  if (done && total) progress::emit(sender, progress::progress(job_id, *done, *total));
  return true;
}

rt::Task<std::expected<void, std::string>> run_prefetch(SidecarResolver resolver, std::string job_id,
                                                        std::string executable, std::vector<std::string> extra_args,
                                                        std::filesystem::path model_dir, std::string model_id,
                                                        progress::ProgressSender sender, PrefetchReceiver receiver) {
  auto command = korvelith_speech::command(resolver, executable);
  if (!command) co_return std::unexpected(std::move(command.error()));
  command->arg("--prefetch").arg("--model-dir").arg(korvelith_core::utf8::lossy(model_dir.native()));
  command->arg("--model-id").arg(model_id);
  command->args(extra_args);

  auto life = sidecar::SidecarLife::create();
  sidecar::LineObserver hook = std::make_shared<std::function<bool(std::string_view)>>(
      [job_id, sender](std::string_view line) { return consume_progress_line(line, job_id, sender); });
  // One slot is enough, as the exit callback sends a single value without waiting for the
  // coroutine.
  korvelith_core::Channel<bool> exited(1);
  auto child = sidecar::spawn_supervised(executable, std::move(*command), life, std::move(hook),
                                         [exited]() mutable { (void)exited.try_send(true); });
  if (!child) co_return std::unexpected(child.error() + " --prefetch");
  std::optional<sidecar::ChildHandle> kept;  // without a receiver the process lives until it exits
  if (receiver) receiver(std::move(*child));
  else kept.emplace(std::move(*child));
  progress::emit(sender, progress::progress(job_id, 0, 0));

  auto wait = exited.recv();
  // Waiting on the exit signal rather than on the child handle works the same whether the receiver
  // or kept holds the handle.
  co_await std::move(wait);
  if (life->exit_code() == 0) co_return std::expected<void, std::string>{};
  co_return std::unexpected(life->death_report("prefetch", "before the download finished"));
}

}  // namespace korvelith_speech::tts
