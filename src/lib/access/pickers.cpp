/*
 * Runs the file, folder and confirmation dialogs and turns what was picked into access grants.
 * Each dialog goes through `await_answer`, which makes a callback-style dialog awaitable by a
 * coroutine. Pickers resolve the chosen path first, then grant it, and reply with the resolved
 * text, so the page gets the path that was granted. Confirmations also pass a process-wide gate
 * that must be acquired before the dialog and released after it. A scripted variant takes its
 * answers from a text file instead of the screen.
 */
#include "korvelith_lib/access/pickers.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/assistant/lifecycle.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"

namespace korvelith_lib::access {

namespace rt = korvelith_core::rt;
namespace asio = boost::asio;
namespace fsguard = korvelith_core::fsguard;
using korvelith_native::Dialogs;

namespace {

// Awaits the one answer of a dialog. `show` is handed the callback to give the answer
// to, from any thread; a callback dropped unanswered gives `fallback`. A plain function
// returning the awaitable: g++ 12 mishandles temporaries passed to a coroutine inside a
// co_await expression.
template <typename T, typename Show>
auto await_answer(Show show, T fallback) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
      [show = std::move(show), fallback = std::move(fallback)](auto handler) mutable {
        using H = decltype(handler);
        // Shared state behind the callback. It sits in a shared_ptr because std::function needs a
        // copyable callable while the completion handler may only be movable.
        struct Once {
          std::mutex mutex;
          std::optional<H> handler;
          T fallback;
          void give(T value) {
            // The handler is moved out under the lock, so of two answers racing from different
            // threads one finds it and the other returns at the check below. Posting happens after
            // the lock is dropped.
            std::optional<H> taken;
            {
              std::lock_guard lock(mutex);
              if (handler) {
                taken.emplace(std::move(*handler));
                handler.reset();
              }
            }
            if (!taken) return;
            // Resumes the coroutine through its own executor, not on the thread that gave the
            // answer; `rt::executor()` serves only when the handler has none associated.
            auto ex = asio::get_associated_executor(*taken, rt::executor());
            asio::post(ex, [h = std::move(*taken), value = std::move(value)]() mutable { std::move(h)(std::move(value)); });
          }
          // Runs once the last copy of the callback is gone. A handler still present then means no
          // answer came, and without this the awaiting coroutine would never resume.
          ~Once() {
            if (handler) give(std::move(fallback));
          }
        };
        auto once = std::make_shared<Once>();
        once->handler.emplace(std::move(handler));
        once->fallback = std::move(fallback);
        show([once](T value) { once->give(std::move(value)); });
      },
      asio::use_awaitable);
}

// One confirmation on screen at a time; waiters are let in in the order they came.
class PromptGate {
 public:
  auto acquire() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
          auto ex = asio::get_associated_executor(handler, rt::executor());
          // Wraps the move-only handler so that waiters can be queued as one type. Calling it
          // posts the handler, so a waiter's coroutine never runs inside `release`.
          std::move_only_function<void()> resume = [ex, h = std::move(handler)]() mutable {
            asio::post(ex, std::move(h));
          };
          {
            std::lock_guard lock(mutex_);
            if (busy_) {
              waiting_.push_back(std::move(resume));
              return;
            }
            busy_ = true;
          }
          resume();
        },
        asio::use_awaitable);
  }

  // Hands the gate to the first waiter while `busy_` stays true, so a newcomer cannot slip in
  // between. With A on screen and B and C queued, A's release resumes B and leaves C waiting; only
  // a release with an empty queue clears `busy_`. Call it exactly once per completed acquire.
  void release() {
    std::move_only_function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        busy_ = false;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    next();
  }

 private:
  std::mutex mutex_;
  bool busy_ = false;
  std::deque<std::move_only_function<void()>> waiting_;
};

PromptGate& prompt_gate() {
  static PromptGate gate;
  return gate;
}

// Text for the reply only: grants are made from the path itself, so bytes that are not UTF-8 are
// not lost there.
std::string text_of(const fs::path& p) { return korvelith_core::utf8::lossy(p.string()); }

using Files = std::optional<std::vector<std::string>>;
using Folder = std::optional<std::string>;

rt::Task<std::vector<std::string>> pick_files(ipc::Call&, std::shared_ptr<AccessState> grants,
                                              std::shared_ptr<DialogHost> host, std::optional<std::string> default_path,
                                              std::optional<std::string> filter_name,
                                              std::optional<std::vector<std::string>> extensions) {
  korvelith_native::OpenFilesRequest request;
  request.start_folder = std::move(default_path);
  // The filter needs both its name and its extensions; with one of them absent the dialog opens
  // unfiltered.
  if (filter_name && extensions) request.filter = korvelith_native::FileFilter{*filter_name, *extensions};
  auto dialogs = host->get();
  auto wait = await_answer<Files>(
      [dialogs, request = std::move(request)](std::function<void(Files)> done) mutable {
        dialogs->pick_files(std::move(request), std::move(done));
      },
      Files{});
  Files picked = co_await std::move(wait);
  std::vector<std::string> granted;
  // Cancelling is not an error: the page gets an empty list.
  if (!picked) co_return granted;
  for (const auto& entry : *picked) {
    auto canonical = fsguard::resolve(fs::path(entry));
    // An entry that does not resolve is left out and the rest still count: three picked with one
    // unresolvable gives two grants and two paths.
    if (!canonical) continue;
    grants->grant_file(*canonical);
    granted.push_back(text_of(*canonical));
  }
  co_return granted;
}

// Chooses which set of grants a picked folder joins; the checks before that are the same for both.
enum class FolderKind { Models, Workspace };

rt::Task<std::expected<std::optional<std::string>, std::string>> pick_folder(AccessState& grants, DialogHost& host,
                                                                             FolderKind kind) {
  auto dialogs = host.get();
  auto wait = await_answer<Folder>(
      [dialogs](std::function<void(Folder)> done) { dialogs->pick_folder(std::move(done)); }, Folder{});
  Folder picked = co_await std::move(wait);
  // A cancelled dialog is a success without a value, which callers can tell apart from a refusal.
  if (!picked) co_return std::nullopt;
  auto canonical = fsguard::resolve(fs::path(*picked));
  if (!canonical) co_return std::unexpected(Error::from(canonical.error()).message());
  std::error_code ec;
  // With `ec` a failed lookup reads as "not a directory" instead of throwing, so it ends in the
  // same refusal.
  if (!fs::is_directory(*canonical, ec) || is_private(*canonical))
    co_return std::unexpected(Error::not_authorized().message());
  // Saved before the page hears of it: a grant the next start would not know is refused.
  auto granted = kind == FolderKind::Models ? grants.grant_model_root(*canonical) : grants.grant_root(*canonical);
  if (!granted) co_return std::unexpected(granted.error());
  co_return text_of(*canonical);
}

rt::Task<std::expected<std::optional<std::string>, std::string>> pick_models_folder(
    ipc::Call&, std::shared_ptr<AccessState> grants, std::shared_ptr<DialogHost> host) {
  // `pick_folder` takes plain references; they stay valid because this coroutine's frame holds
  // both shared_ptrs until the await ends.
  auto task = pick_folder(*grants, *host, FolderKind::Models);
  co_return co_await std::move(task);
}

rt::Task<std::expected<std::optional<std::string>, std::string>> pick_workspace_folder(
    ipc::Call& call, std::shared_ptr<AccessState> grants, std::shared_ptr<DialogHost> host) {
  auto task = pick_folder(*grants, *host, FolderKind::Workspace);
  // Two layers to test below: the expected holds a value when nothing failed, and the optional
  // inside it is empty when the user cancelled.
  auto picked = co_await std::move(task);
  // An open assistant may work in the new folder at once.
  if (picked && *picked) assistant::sync_roots(call.app);
  co_return picked;
}

}  // namespace

namespace {

// Confirmations and pickers share one file of answers; each takes only its own lines.
bool confirmation_line(const std::string& line) { return line == "approve" || line == "decline"; }
// Everything but the two confirmation words belongs to pickers, including "null" and an empty
// line.
bool picker_line(const std::string& line) { return !confirmation_line(line); }

// Queues an answer in the base class, then lets the base method deliver it. Lines are used
// strictly in order: with "/a" then "approve", a confirmation asked first declines and leaves
// "/a", the folder picker takes "/a", and the next confirmation takes "approve".
class AnswerFileDialogs final : public korvelith_native::ScriptedDialogs {
 public:
  explicit AnswerFileDialogs(std::string path) : path_(std::move(path)) {}

  // A picker that finds a confirmation's line, or none, is cancelled and leaves the line.
  void pick_folder(FolderAnswer done) override {
    auto line = next_line(picker_line);
    if (line && *line != "null") answer_folder(*line);
    ScriptedDialogs::pick_folder(std::move(done));
  }

  void pick_files(korvelith_native::OpenFilesRequest request, FilesAnswer done) override {
    std::optional<std::vector<std::string>> paths;
    if (auto line = next_line(picker_line); line && *line != "null") {
      // Parsing without exceptions: malformed text yields a value that is not an array, so the
      // picker is cancelled although the line has been used up.
      auto parsed = nlohmann::json::parse(*line, nullptr, false);
      if (parsed.is_array()) {
        // Set before the loop so that `[]` answers with an empty list, which differs from
        // cancelling. `["/a", 5]` gives just "/a".
        paths.emplace();
        for (const auto& p : parsed)
          if (p.is_string()) paths->push_back(p.get<std::string>());
      }
    }
    if (paths) answer_files(std::move(paths));
    ScriptedDialogs::pick_files(std::move(request), std::move(done));
  }

  // A confirmation that finds a picker's line, or none, declines and leaves the line.
  void confirm(korvelith_native::ConfirmRequest request, ConfirmAnswer done) override {
    if (auto line = next_line(confirmation_line))
      answer_confirm(*line == "approve");
    ScriptedDialogs::confirm(std::move(request), std::move(done));
  }

 private:
  // Re-read at every picker, so a test may append answers while the app runs.
  // The next unread line, taken only when `wanted` accepts it.
  std::optional<std::string> next_line(const std::function<bool(const std::string&)>& wanted = {}) {
    std::lock_guard lock(lines_mutex_);
    std::ifstream in(path_);
    std::string line;
    for (std::size_t i = 0; std::getline(in, line); ++i)
      if (i == used_) {
        // Stripped before the test, or "approve" from a file with CRLF endings would be taken for
        // a picker's line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (wanted && !wanted(line)) return std::nullopt;
        ++used_;
        return line;
      }
    return std::nullopt;
  }

  std::mutex lines_mutex_;
  std::string path_;
  // Count of lines taken, and so the index of the next one. The file may grow, but removing or
  // inserting earlier lines would shift what is read next.
  std::size_t used_ = 0;
};

}  // namespace

std::shared_ptr<Dialogs> dialogs_answered_from(std::string path) {
  return std::make_shared<AnswerFileDialogs>(std::move(path));
}

rt::Task<bool> native_confirm(AppState& app, std::string title, std::string message) {
  auto host = app.state<DialogHost>();
  // With no dialog host there is nobody to ask, which counts as a decline.
  if (!host) co_return false;
  auto dialogs = host->get();
  auto enter = prompt_gate().acquire();
  // From here on this coroutine holds the gate, so both the normal and the throwing way out must
  // release it; otherwise later confirmations would wait forever.
  co_await std::move(enter);
  korvelith_native::ConfirmRequest request{std::move(title), std::move(message)};
  auto wait = await_answer<bool>(
      [dialogs, request = std::move(request)](std::function<void(bool)> done) mutable {
        dialogs->confirm(std::move(request), std::move(done));
      },
      false);
  bool approved = false;
  try {
    approved = co_await std::move(wait);
  } catch (...) {
    prompt_gate().release();
    throw;
  }
  prompt_gate().release();
  co_return approved;
}

// After the function, the arguments follow the order of its parameters behind the call; the quoted
// names are the argument names in the page's request.
void install_picker_commands(ipc::Dispatcher& d, AppState&) {
  auto grants = ipc::state<AccessState>("access");
  auto dialogs = ipc::state<DialogHost>("dialogs");
  d.handle("pick_files", pick_files, grants, dialogs, ipc::opt<std::string>("defaultPath"),
           ipc::opt<std::string>("filterName"), ipc::opt<std::vector<std::string>>("extensions"));
  d.handle("pick_models_folder", pick_models_folder, grants, dialogs);
  d.handle("pick_workspace_folder", pick_workspace_folder, grants, dialogs);
}

}  // namespace korvelith_lib::access
