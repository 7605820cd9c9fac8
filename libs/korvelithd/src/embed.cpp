#include "korvelithd/embed.hpp"

#include <korvelith_core/utf8.hpp>

#include <array>

namespace korvelithd::embed {

config::Command embedded_command() { return config::Command::build().without_env(); }

std::expected<config::Cli, std::string> embedded_cli(const std::filesystem::path& models_dir) {
  const std::array<std::string, 3> args = {"korvelithd", "--models-dir",
                                           korvelith_core::utf8::lossy(models_dir.native())};
  auto cli = embedded_command().parse(args);
  if (!cli) return std::unexpected(cli.error().text);
  return std::move(*cli);
}

}  // namespace korvelithd::embed
