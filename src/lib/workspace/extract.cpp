// extract_document_text: the grant check comes first, and only the canonical path it
// returns is ever opened.

#include "korvelith_lib/workspace/extract.hpp"

#include <algorithm>

#include "korvelith_agent/tools/extract.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/models/sidecar.hpp"

namespace korvelith_lib::extract {

namespace rt = korvelith_core::rt;
namespace doc = korvelith_agent::tools::extract;

namespace {

// The largest text the window asks for one file. Unclamped, a huge limit lets a workbook
// that describes billions of empty cells write gigabytes of tabs.
constexpr std::uint64_t kMaxTextBytes = 4'194'304;

rt::Task<std::expected<doc::ExtractedDoc, Error>> extract_document_text(ipc::Call&,
                                                                        std::shared_ptr<access::AccessState> grants,
                                                                        std::string path,
                                                                        std::optional<std::uint64_t> max_text_bytes) {
  auto canonical = grants->ensure_allowed(path);
  if (!canonical) co_return std::unexpected(Error::access(canonical.error().message()));
  if (max_text_bytes) max_text_bytes = std::min(*max_text_bytes, kMaxTextBytes);
  auto job = doc::extract_document(std::move(*canonical), max_text_bytes);
  auto result = co_await std::move(job);
  if (!result) co_return std::unexpected(Error::extract(result.error().message()));
  co_return std::move(*result);
}

}  // namespace

void install_extract_commands(ipc::Dispatcher& d, AppState&) {
  if (auto helper = sidecar::resolve(doc::kPdfHelperName)) {
    doc::set_pdf_helper(std::move(*helper));
  } else {
    korvelith_core::log::line("extract", "PDF text helper: " + helper.error());
  }
  if (auto helper = sidecar::resolve(doc::kXlsHelperName)) {
    doc::set_xls_helper(std::move(*helper));
  } else {
    korvelith_core::log::line("extract", "xls text helper: " + helper.error());
  }
  d.handle("extract_document_text", extract_document_text, ipc::state<access::AccessState>("access"),
           ipc::arg<std::string>("path"), ipc::opt<std::uint64_t>("maxTextBytes"));
}

}  // namespace korvelith_lib::extract
