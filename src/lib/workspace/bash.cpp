// The pages' shell command: the assistant's shell runner, behind the owner's folder grants,
// a size limit on the command line and the command's own time-out bounds.

#include "korvelith_lib/workspace/bash.hpp"

#include <algorithm>
#include <filesystem>

#include "korvelith_agent/tools/bash.hpp"
#include "korvelith_agent/tools/workspace.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"

namespace korvelith_lib::bash {

namespace rt = korvelith_core::rt;
namespace runner = korvelith_agent::tools::bash;

std::string Error::message() const {
  switch (kind_) {
    case Kind::Tool:
      return detail_;
    case Kind::CommandTooLarge:
      return "command too large";
    case Kind::CwdOutsideRoots:
      return "cwd is not inside a folder you have opened in Korvelith: " + detail_;
  }
  return detail_;
}

namespace {

rt::Task<std::expected<runner::BashResult, Error>> bash_exec(ipc::Call&, std::shared_ptr<access::AccessState> grants,
                                                            std::string command, std::string cwd,
                                                            std::optional<std::uint64_t> timeout_ms) {
  // Every refusal comes before anything starts, in this order.
  if (cwd.empty()) co_return std::unexpected(Error::tool(runner::Error::cwd_missing().message()));
  auto folder = grants->ensure_root(cwd);
  if (!folder) co_return std::unexpected(Error::cwd_outside_roots(folder.error().message()));
  if (korvelith_agent::tools::workspace::trim_space(command).empty())
    co_return std::unexpected(Error::tool(runner::Error::command_empty().message()));
  if (command.size() > kMaxCommandBytes) co_return std::unexpected(Error::command_too_large());
  std::error_code ec;
  if (!std::filesystem::is_directory(*folder, ec))
    co_return std::unexpected(Error::tool(runner::Error::bad_cwd(cwd).message()));
  const auto timeout = std::chrono::milliseconds(
      std::min<std::uint64_t>(timeout_ms.value_or(runner::kDefaultTimeout.count()), runner::kMaxTimeout.count()));
  auto run = runner::run_bash(std::move(command), folder->string(), timeout);
  auto ran = co_await std::move(run);
  if (!ran) co_return std::unexpected(Error::tool(ran.error().message()));
  co_return std::move(*ran);
}

}  // namespace

void install_bash_commands(ipc::Dispatcher& d, AppState&) {
  auto grants = ipc::state<access::AccessState>("access");
  d.handle("bash_exec", bash_exec, grants, ipc::arg<std::string>("command"), ipc::arg<std::string>("cwd"),
           ipc::opt<std::uint64_t>("timeoutMs"));
}

}  // namespace korvelith_lib::bash
