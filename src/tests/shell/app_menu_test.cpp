// The app's menu bar and the navigation guard's rule, without windows.

#include "korvelith_lib/shell/app_menu.hpp"
#include "korvelith_lib/shell/nav_guard.hpp"
#include "korvelith_native/web_shell.hpp"

#include <gtest/gtest.h>

namespace {

using korvelith_native::MenuBar;
using korvelith_native::MenuItem;
using korvelith_native::StandardItem;

// One line per item: the custom id, "-" for a separator, the standard item's text.
std::vector<std::string> outline(const korvelith_native::Submenu& menu) {
  // Menu bars are built as plain values, changed in place by add_own_items or apply_menu_symbols,
  // and flattened to one string an item, so that a mismatch prints the whole menu. The accelerator
  // and navigation tests run tables of input and expected answer through a single function each.
  std::vector<std::string> out;
  for (const auto& item : menu.items) {
    // A custom item's three parts are joined by spaces even when the accelerator is empty, which
    // is why the About line is expected to end in a space.
    if (item.kind == MenuItem::Kind::Separator) out.push_back("-");
    else if (item.kind == MenuItem::Kind::Custom) out.push_back(item.id + " " + item.text + " " + item.accelerator);
    else out.push_back(std::string(korvelith_native::standard_item_text(item.standard)));
  }
  return out;
}

TEST(AppMenu, TheAppsItemsGoIntoTheStandardBarAtTheirPlaces) {
  auto bar = korvelith_lib::app_menu::standard_menu_bar();
  korvelith_lib::app_menu::add_own_items(bar);
  // Must stop the test here, since bar[0] and bar[1] are indexed below.
  ASSERT_GE(bar.size(), 2u);
  EXPECT_EQ(outline(bar[0]), (std::vector<std::string>{"about About Korvelith ", "-", "settings Settings… CmdOrCtrl+,",
                                                        "-", "Quit"}));
  EXPECT_EQ(outline(bar[1]), (std::vector<std::string>{"new_session New Session CmdOrCtrl+N", "-", "Close Window"}));
  EXPECT_EQ(bar[1].text, "File");

  // A bar with only an application menu gets only its edits.
  MenuBar single = {{"App", {MenuItem::of(StandardItem::About), MenuItem::of(StandardItem::Quit)}}};
  korvelith_lib::app_menu::add_own_items(single);
  // No File menu is created to hold New Session; that item is dropped.
  ASSERT_EQ(single.size(), 1u);
  // Settings and its separator land at index 2, as in the full bar. There that is in front of
  // Quit, but in this two-item menu it is the end.
  EXPECT_EQ(outline(single[0]),
            (std::vector<std::string>{"about About Korvelith ", "Quit", "settings Settings… CmdOrCtrl+,", "-"}));
  MenuBar empty;
  korvelith_lib::app_menu::add_own_items(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(AppMenu, AboutAndSettingsGetTheDesktopsIconsWhereTheyExist) {
  auto icons = [](const korvelith_native::Submenu& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu.items) out.push_back(item.icon);
    return out;
  };
  auto bar = korvelith_lib::app_menu::standard_menu_bar();
  korvelith_lib::app_menu::add_own_items(bar);
  korvelith_lib::apply_menu_symbols(bar);
  // Icons go by place, to items 0 and 2 of the first menu; Quit and the separators keep an empty
  // icon.
  EXPECT_EQ(icons(bar[0]), (std::vector<std::string>{"help-about", "", "preferences-system", "", ""}));
  // Starts at 1 because only the first menu may get icons.
  for (std::size_t i = 1; i < bar.size(); ++i)
    for (const auto& icon : icons(bar[i])) EXPECT_EQ(icon, "") << bar[i].text;

  // Fewer than three items: only those that exist; a separator in a place gets nothing.
  MenuBar short_bar = {{"App", {MenuItem::of(StandardItem::About), MenuItem::separator()}}};
  korvelith_lib::apply_menu_symbols(short_bar);
  EXPECT_EQ(icons(short_bar[0]), (std::vector<std::string>{"help-about", ""}));
  MenuBar empty_menu = {{"App", {}}};
  korvelith_lib::apply_menu_symbols(empty_menu);
  EXPECT_TRUE(empty_menu[0].items.empty());
  MenuBar none;
  korvelith_lib::apply_menu_symbols(none);
  EXPECT_TRUE(none.empty());
}

TEST(AppMenu, AcceleratorsUseControlForCommand) {
  // The command key becomes <Primary>, letters turn lower-case and punctuation gets its key name.
  // In "CmdOrCtrl++" the first plus separates and the second is the key. The last four give
  // nothing: a modifier without a key, two keys, an unknown key and an empty text.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"CmdOrCtrl+,", "<Primary>comma"},
      {"CommandOrControl+N", "<Primary>n"},
      {"Control+Shift+Space", "<Control><Shift>space"},
      {"Alt+F4", "<Alt>F4"},
      {"CmdOrCtrl++", "<Primary>plus"},
      {"Shift", std::nullopt},
      {"CmdOrCtrl+N+M", std::nullopt},
      {"Ctrl+NoSuchKey", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(korvelith_native::toolkit_accelerator(text), expected) << text;
}

TEST(NavGuard, OnlyTheAppsOwnPagesLoadAndWebLinksGoToTheBrowser) {
  using korvelith_lib::nav_guard::Decision;
  // The app's scheme alone isn't enough: the host must be "app", so "other" is refused. Web
  // addresses go to the browser even when they point at this machine. Other schemes and text that
  // is no URL are refused, with about:blank as the allowed exception.
  const std::vector<std::pair<std::string, Decision>> cases = {
      {"korvelith://app/", Decision::Allow},
      {"korvelith://app/indicator/", Decision::Allow},
      {"about:blank", Decision::Allow},
      {"https://example.com/a?b#c", Decision::OpenInBrowser},
      {"http://example.com", Decision::OpenInBrowser},
      {"http://127.0.0.1:8080/v1/models", Decision::OpenInBrowser},
      {"http://localhost:1420/", Decision::OpenInBrowser},
      {"korvelith://other/", Decision::Refuse},
      {"file:///etc/passwd", Decision::Refuse},
      {"mailto:owner@example.com", Decision::Refuse},
      {"javascript:alert(1)", Decision::Refuse},
      {"data:text/html,<b>x</b>", Decision::Refuse},
      {"not a url", Decision::Refuse},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(korvelith_lib::nav_guard::decide(url), expected) << url;
}

}  // namespace
