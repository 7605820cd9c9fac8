#include "korvelith_agent/detect/scanner.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <korvelith_core/fsguard.hpp>
#include <korvelith_core/log.hpp>
#include <korvelith_core/utf8.hpp>

#include "korvelith_agent/mail/dates.hpp"
#include "korvelith_agent/memory.hpp"
#include "korvelith_agent/util.hpp"

namespace korvelith_agent::detect::detail {

std::expected<std::optional<std::string>, std::string> read_scan_file(const std::filesystem::path& path) {
  // Opened once, without blocking, and checked on the descriptor itself: a pipe put in the
  // file's place between a check by name and the read would hold the agent's opening for good.
  korvelith_core::fsguard::File file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.is_open()) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>();
    return std::unexpected(std::string(std::strerror(err)));
  }
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(path.string() + " is not a regular file");
  auto read = korvelith_core::fsguard::read_bounded(std::move(file), UINT64_MAX);
  if (!read) return std::unexpected(read.error().message());
  if (util::utf8_valid_prefix(read->bytes) != read->bytes.size())
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(read->bytes));
}

void starting_over(Kind kind, std::string_view error) {
  korvelith_core::log::line("assistant", fmt::format("{}: starting over ({})", file_name(kind), error));
}

std::expected<std::optional<std::chrono::seconds>, std::string> scan_interval(Kind kind,
                                                                              const config::ScanConfig& config) {
  // From `every` alone: the switch is the scanner's own (`set_enabled`), so that one
  // switched off at open can be switched on without opening the assistant again.
  auto every = config::ScanConfig{.every = config.every, .enabled = true}.interval();
  if (!every) return std::unexpected(fmt::format("[assistant.{}] every: {}", section_name(kind), every.error()));
  return *every;
}

bool due(std::optional<std::chrono::seconds> interval, const std::optional<clock::LocalTime>& last_scan,
         const clock::LocalTime& now) {
  if (!interval) return false;
  if (!last_scan) return true;
  // Instants are nanoseconds: an interval of centuries has no span of its own.
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
  const std::chrono::nanoseconds every = *interval > kLongest ? kFallbackInterval : *interval;
  // Measured as the time since the last scan, so that no sum can leave the instants' range.
  if (now.instant < last_scan->instant) return false;
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.instant - last_scan->instant);
  return since >= every;
}

std::expected<void, std::string> write_scan_file(Kind kind, const std::filesystem::path& path, std::string_view text) {
  // The file holds mail: owner-only, as the state folder that holds it.
  if (path.has_parent_path())
    // The system's own text, as the file's other failures before the save give it.
    if (auto made = util::ensure_private_dir(path.parent_path()); !made)
      return std::unexpected(made.error().code.message());
  if (auto written = memory::atomic_write(path, text, korvelith_core::atomic_file::Mode::Private); !written)
    return std::unexpected(fmt::format("save {}: {}", file_name(kind), written.error().message));
  return {};
}

bool passed_over(std::span<const std::string> label_ids) {
  return std::any_of(label_ids.begin(), label_ids.end(),
                     [](const std::string& l) { return l == "TRASH" || l == "SENT" || l == "SPAM"; });
}

std::vector<std::optional<clock::LocalTime>> mail_dates(std::span<const FullMessage> messages) {
  std::vector<std::optional<clock::LocalTime>> dates;
  dates.reserve(messages.size());
  for (const auto& m : messages) dates.push_back(mail::parse_mail_date(m.date));
  return dates;
}

std::map<std::string, ThreadFacts> thread_facts(std::span<const FullMessage> messages,
                                                std::span<const std::optional<clock::LocalTime>> dates) {
  // A thread with nothing received yet starts 50 years before its first date, so that
  // any received message is later.
  constexpr std::chrono::seconds kLongBefore{1'576'800'000};
  std::map<std::string, ThreadFacts> facts;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (!dates[i]) continue;
    const auto& date = *dates[i];
    auto [it, fresh] = facts.try_emplace(m.thread_id);
    auto& f = it->second;
    if (fresh) {
      const auto floor = clock::kStartOfTime + kLongBefore;
      f.latest_received_at = clock::LocalTime::at(date.instant < floor ? clock::kStartOfTime : date.instant - kLongBefore);
    }
    const bool sent = std::find(m.label_ids.begin(), m.label_ids.end(), "SENT") != m.label_ids.end();
    if (sent) {
      if (!f.last_sent_at || f.last_sent_at->instant < date.instant) f.last_sent_at = date;
    } else if (f.latest_received_id.empty() || date.instant > f.latest_received_at.instant ||
               (date.instant == f.latest_received_at.instant && m.id > f.latest_received_id)) {
      f.latest_received_id = m.id;
      f.latest_received_at = date;
    }
  }
  return facts;
}

std::string failure_text(std::string_view error) {
  if (korvelith_core::utf8::valid(error)) return std::string(util::utf8_take(error, kErrorChars));
  return std::string(util::utf8_take(util::utf8_lossy(error), kErrorChars));
}

void prune(std::map<std::string, Seen>& seen, const clock::LocalTime& now) {
  const auto limit = now.instant - kSeenFor;
  std::erase_if(seen, [&](const auto& entry) { return entry.second.at.instant <= limit; });
}

}  // namespace korvelith_agent::detect::detail
