/*
 * Answers dialog requests from queued scripts without showing anything, and records each request
 * for shown(). Scripted answers are used up in the order they were added; with an empty queue a
 * picker answers nullopt and a confirmation answers false. choose and message take no script and
 * answer empty at once. A confirmation scripted with hold stays open until release() answers it.
 * One mutex guards all of this state, and callbacks run after it is unlocked, so they can call
 * back into the same object.
 */
#include "korvelith_native/dialogs.hpp"

namespace korvelith_native {

void ScriptedDialogs::answer_files(std::optional<std::vector<std::string>> paths) {
  std::lock_guard lock(mutex_);
  files_.push_back(std::move(paths));
}

void ScriptedDialogs::answer_folder(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  folders_.push_back(std::move(path));
}

void ScriptedDialogs::answer_confirm(bool approve, bool hold) {
  std::lock_guard lock(mutex_);
  confirms_.push_back({approve, hold});
}

bool ScriptedDialogs::release() {
  std::pair<bool, ConfirmAnswer> next;
  {
    std::lock_guard lock(mutex_);
    // False means that no confirmation was waiting; otherwise the one held longest is answered.
    if (held_.empty()) return false;
    next = std::move(held_.front());
    held_.pop_front();
    --open_;
  }
  next.second(next.first);
  return true;
}

std::vector<ScriptedDialogs::Shown> ScriptedDialogs::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

int ScriptedDialogs::open_confirmations() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void ScriptedDialogs::pick_files(OpenFilesRequest request, FilesAnswer done) {
  std::optional<std::vector<std::string>> answer;
  {
    std::lock_guard lock(mutex_);
    shown_.push_back({Shown::Kind::Files, std::move(request), {}, {}, {}});
    if (!files_.empty()) {
      answer = std::move(files_.front());
      files_.pop_front();
    }
  }
  done(std::move(answer));
}

void ScriptedDialogs::pick_folder(FolderAnswer done) {
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mutex_);
    shown_.push_back({Shown::Kind::Folder, {}, {}, {}, {}});
    if (!folders_.empty()) {
      answer = std::move(folders_.front());
      folders_.pop_front();
    }
  }
  done(std::move(answer));
}

void ScriptedDialogs::confirm(ConfirmRequest request, ConfirmAnswer done) {
  ConfirmScript script{false, false};
  {
    std::lock_guard lock(mutex_);
    shown_.push_back({Shown::Kind::Confirm, {}, std::move(request), {}, {}});
    if (!confirms_.empty()) {
      script = confirms_.front();
      confirms_.pop_front();
    }
    // The counter and the queue change under one lock, here and in release(), so open_ equals the
    // number of held callbacks.
    if (script.hold) {
      ++open_;
      held_.emplace_back(script.approve, std::move(done));
      return;
    }
  }
  done(script.approve);
}

void ScriptedDialogs::choose(ChooseRequest request, ChooseAnswer done) {
  {
    std::lock_guard lock(mutex_);
    Shown shown{Shown::Kind::Choose, {}, {}, std::move(request), {}};
    shown_.push_back(std::move(shown));
  }
  done({});
}

void ScriptedDialogs::message(MessageRequest request, MessageAnswer done) {
  {
    std::lock_guard lock(mutex_);
    Shown shown{Shown::Kind::Message, {}, {}, {}, std::move(request)};
    shown_.push_back(std::move(shown));
  }
  done(std::nullopt);
}

}  // namespace korvelith_native
