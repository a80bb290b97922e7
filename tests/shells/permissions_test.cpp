/*
 * Checks that the page's permission table grants a fixed list of operations to the "main" and
 * "updater" windows and to no other label, and that the opener lets through only web, mail and
 * phone addresses. Both tests go through tables of cases, each failure naming the operation or URL
 * that broke.
 */
#include <gtest/gtest.h>

#include "frontend/build_context.hpp"
#include "platform/opener.hpp"

using namespace kembry;

TEST(Permissions, OnlyThePagesOperationsInTheTwoWindows) {
  auto p = frontend::page_permissions();
  const char* used[] = {"event.listen", "event.unlisten", "event.emit", "window.get_all_windows", "window.show",
                        "window.hide", "window.set_focus", "updater.check", "updater.download_and_install",
                        "process.restart", "opener.open_url"};
  for (const char* op : used) {
    EXPECT_TRUE(p.allows("main", op)) << op;
    EXPECT_TRUE(p.allows("updater", op)) << op;
    EXPECT_FALSE(p.allows("other", op)) << op;
    EXPECT_FALSE(p.allows("", op)) << op;
    // The label "Main" is refused, so window labels are compared with letter case.
    EXPECT_FALSE(p.allows("Main", op)) << op;
  }
  // Operations the page does not use are refused even for "main"; "event.listen " with its
  // trailing space shows that names must match exactly.
  for (const char* op : {"updater.install", "webview.internal_toggle_devtools", "tray.new", "menu.new",
                         "path.resolve", "opener.reveal_item_in_dir", "process.exit", "window.close", "",
                         "event.listen "}) {
    EXPECT_FALSE(p.allows("main", op)) << op;
  }
}

TEST(Opener, WebMailAndPhoneAddressesOnly) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // Schemes match without regard to case (HTTPS, MailTo pass), but a bare scheme, "http:" without
  // slashes, a leading space, a space or newline inside, and a missing scheme are all refused.
  for (auto c : {Case{"https://example.com/", true}, Case{"http://example.com", true}, Case{"HTTPS://EXAMPLE.COM/", true},
                 Case{"mailto:a@b.c", true}, Case{"tel:+49123", true}, Case{"MailTo:a@b.c", true},
                 Case{"file:///etc/passwd", false}, Case{"javascript:alert(1)", false}, Case{"JavaScript:alert(1)", false},
                 Case{"data:text/html,x", false}, Case{"kembry://app/index.html", false}, Case{"ftp://x/", false},
                 Case{"http:example.com", false}, Case{"https://", false}, Case{"mailto:", false},
                 Case{" https://example.com", false}, Case{"https://exa mple.com", false},
                 Case{"https://example.com/\nfile:///x", false}, Case{"", false}, Case{"//example.com", false},
                 Case{"-https://x", false}, Case{"smb://host/share", false}}) {
    EXPECT_EQ(platform::opener_allows(c.url), c.allowed) << c.url;
  }
}
