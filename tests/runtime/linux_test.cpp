// The Linux wiring links against the real control client, tunnel and DNS
// responder; without an account a sync touches none of them.
#include <gtest/gtest.h>

#include "fakes.h"
#include "support/files.h"
#include "runtime/linux.h"
#include "runtime/page.h"
#include "runtime/runtime.h"

namespace quenby {
namespace {

TEST(LinuxRuntime, EditionTextsAndNoTransferService) {
  testing::TempDir tmp;
  auto rt = NewLinuxRuntime(tmp.path(), "http://127.0.0.1:9");
  rt->sync();
  fnosStatus s = rt->snapshot();
  EXPECT_EQ(s.Message, kLinuxIdleText);
  EXPECT_EQ(s.Version, "0.7.0");
  EXPECT_EQ(s.ControlURL, "http://127.0.0.1:9");
  EXPECT_FALSE(s.Transfers);
  EXPECT_EQ(s.RxBytes, 0u);
  rt->logout();
  EXPECT_EQ(rt->snapshot().Message, kLinuxByeText);
}

TEST(LinuxRuntime, PageIsEmbedded) {
  std::string_view page = panelPage();
  EXPECT_TRUE(page.starts_with("<!doctype html>")) << page.substr(0, 40);
  EXPECT_NE(page.find("api/status"), std::string_view::npos);
  EXPECT_TRUE(page.ends_with("</html>\n"));
}

}  // namespace
}  // namespace quenby
