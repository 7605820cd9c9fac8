#pragma once

// A session's history: an append-only list of rows, held in memory and mirrored line by
// line in `sessions/{key}.jsonl`.

#include <korvelith_core/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvelith_agent/oai.hpp"
#include "korvelith_agent/run.hpp"
#include "korvelith_agent/util.hpp"

namespace korvelith_agent::transcript {

using korvelith_core::json::Json;
using korvelith_core::json::OrderedJson;

enum class RowKind { Message, Compaction, Note, Directive };

std::string_view to_string(RowKind kind);
std::expected<RowKind, std::string> parse_row_kind(const Json& value);

struct TranscriptRow {
  uint64_t seq = 0;
  std::string id;
  oai::Role role = oai::Role::User;
  std::string content;
  std::string created_at;  // RFC 3339, local time with milliseconds
  std::optional<std::vector<oai::ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<bool> is_error;
  std::optional<std::string> thinking;
  std::optional<uint32_t> input_tokens;
  std::optional<uint32_t> output_tokens;
  std::optional<std::string> run_id;
  std::optional<run::Origin> origin;
  RowKind kind = RowKind::Message;
  std::optional<uint64_t> through_seq;  // compaction: last seq the summary covers
  std::optional<std::string> tool_name;   // approval note: the decided tool
  std::optional<std::string> tool_result;  // approval note: the result shown to the model

  // Keys in declaration order, absent fields left out.
  OrderedJson to_json() const;
  std::string to_line() const;  // compact JSON, no line feed
  static std::expected<TranscriptRow, std::string> from_json(const Json& value);
  static std::expected<TranscriptRow, std::string> parse(std::string_view line);

  oai::ChatMessage to_chat_message() const;

  friend bool operator==(const TranscriptRow&, const TranscriptRow&) = default;
};

// A row before it is appended (the transcript assigns seq and id, and created_at when
// it is absent).
struct NewRow {
  oai::Role role = oai::Role::User;
  std::string content;
  std::optional<std::string> created_at;
  std::optional<std::vector<oai::ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<bool> is_error;
  std::optional<std::string> thinking;
  std::optional<uint32_t> input_tokens;
  std::optional<uint32_t> output_tokens;
  std::optional<std::string> run_id;
  std::optional<run::Origin> origin;
  RowKind kind = RowKind::Message;
  std::optional<uint64_t> through_seq;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_result;

  static NewRow user(std::string content, std::string run_id, run::Origin origin);
  static NewRow assistant(std::string content, std::vector<oai::ToolCall> calls, std::string run_id);
  static NewRow tool(std::string call_id, std::string content, bool is_error, std::string run_id);
  static NewRow note(std::string content, std::string run_id);
  static NewRow compaction(std::string summary, std::optional<uint64_t> through_seq, std::string run_id);
  static NewRow approval_note(std::string content, std::string tool_name, std::string tool_result, bool is_error,
                              std::string run_id);
};

// What a session list shows of a transcript, read without keeping its rows.
struct Outline {
  uint64_t bytes = 0;      // the file's size and change time when it was read
  int64_t mtime_ns = 0;
  // Which file it was: a file put in its place (a restore, an editor's save) can have
  // the same size and modification time, but not the same inode and status change time.
  uint64_t inode = 0;
  int64_t ctime_ns = 0;
  uint64_t rows = 0;
  std::optional<std::string> updated_at;  // created_at of the newest row
  // Opening the transcript would mark a run an earlier process left unfinished.
  bool cut_short = false;
  // A hash of the file's last bytes when the read ended with a whole line at `bytes`; 0
  // when it did not (then the outline cannot be carried on from there).
  uint64_t tail_hash = 0;

  friend bool operator==(const Outline&, const Outline&) = default;
};

class Transcript {
 public:
  // Reads the file when it exists; a missing file is an empty transcript.
  static std::expected<Transcript, util::IoError> open(std::filesystem::path path);

  // The rows that open() would hold, counted, and the newest of them; a missing file is an
  // empty outline.
  static std::expected<Outline, util::IoError> outline(const std::filesystem::path& path);
  // The outline of a transcript that only grew since `old` was taken, from the bytes after
  // it alone; nothing when that cannot be shown (another file, a rewrite, a torn line),
  // and then `outline` reads it whole.
  static std::optional<Outline> outline_grown(const std::filesystem::path& path, const Outline& old);

  Transcript(Transcript&& other) noexcept;
  Transcript& operator=(Transcript&&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A row that fails to be written whole leaves the file as it was. With `sync` it is on
  // stable storage before this returns.
  std::expected<TranscriptRow, util::IoError> append(NewRow row, bool sync = false);
  // Answers, with an error row each, the tool calls of the newest assistant row that
  // got no result (a run cut short); returns how many rows it wrote, dated `created_at`
  // when given (else now).
  std::expected<size_t, util::IoError> recover(std::optional<std::string> created_at = std::nullopt);
  // Called once, when the file is first opened by this process, so no run of its own can
  // be going: a run whose last row is no answer was cut short by an earlier process. Its
  // calls are answered as recover() does, and its end is marked with a note the window
  // shows. Returns the note, or nothing when no run was cut short.
  std::expected<std::optional<TranscriptRow>, util::IoError> mark_interrupted();
  // Ends run `run_id`, which stops without an answer (failed, stopped, out of steps),
  // with `note` (one of the run-end notes below) once its calls are answered, so that
  // it is not taken for a run cut short later. Writes nothing when the newest message row
  // is not that run's, or is its answer. Returns the note written.
  std::expected<std::optional<TranscriptRow>, util::IoError> end_run(std::string_view run_id, std::string_view note);

  std::optional<TranscriptRow> last() const;
  std::vector<TranscriptRow> rows_after(uint64_t seq) const;
  // The latest compaction summary and the rows the prompt shows after it.
  std::pair<std::optional<std::string>, std::vector<TranscriptRow>> tail_for_prompt() const;

  size_t len() const;
  // created_at of the newest row.
  std::optional<std::string> updated_at() const;

 private:
  explicit Transcript(std::filesystem::path path) : path_(std::move(path)) {}
  // Answers the open run's calls and writes its end note, dated `at` (else now).
  std::expected<TranscriptRow, util::IoError> close_run(const std::string& run_id, std::string_view note,
                                                        std::optional<std::string> at);

  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::vector<TranscriptRow> rows_;
  // Next sequence number: one past every seq seen, damaged lines and failed writes
  // included, so a number is never handed out twice.
  uint64_t next_seq_ = 1;
  // The file does not end with a line feed (a torn last line): the next append first
  // ends that line so it cannot swallow the new row.
  bool tail_open_ = false;
};

// The notes that end a run which gave no answer. They carry nothing from outside.
// A run an earlier process was stopped in the middle of:
inline constexpr std::string_view kInterruptedNote =
    "This run was interrupted before it finished; it will not continue. Ask again if you still want an answer.";
// A run the owner stopped, or that the assistant's closing stopped:
inline constexpr std::string_view kStoppedNote = "This run was stopped before it finished.";
// A run that failed (its error was shown when it happened):
inline constexpr std::string_view kFailedNote =
    "This run failed before it finished. Ask again if you still want an answer.";
// A run that used up its tool steps without a last answer:
inline constexpr std::string_view kNoAnswerNote = "This run used up its tool steps without an answer.";
// Whether `row` is one of those notes.
bool is_run_end_note(const TranscriptRow& row);

// A fresh row id: Unix milliseconds and 64 random bits, both hexadecimal.
std::string new_row_id();

}  // namespace korvelith_agent::transcript
