/*
 * Checks how errors chain and how they are formatted. Wrap puts a cause's text where %w appears
 * and fills the other placeholders from the remaining arguments. The cause stays reachable through
 * cause() and Find, and HasErrno searches the whole chain. Format handles its verbs, and Context
 * on a Result wraps only a failed value.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.h"

namespace quenby {
namespace {

TEST(Error, WrapAppendsCauseAndKeepsChain) {
  Error root = Error::FromErrno("dial tcp 127.0.0.1:8080", ECONNREFUSED);
  // Each level prepends its own prefix, so the final text reads outer to inner with the root's
  // errno message at the end.
  Error mid = Error::Wrap("register failed: %w", root);
  Error top = Error::Wrap("配置隧道失败: %w", mid);

  EXPECT_EQ(top.text(), "配置隧道失败: register failed: dial tcp 127.0.0.1:8080: Connection refused");
  EXPECT_TRUE(top.HasErrno(ECONNREFUSED));
  EXPECT_FALSE(top.HasErrno(ENOENT));
  // The wrapper carries no errno of its own; HasErrno above succeeds only because it walks down to
  // the root.
  EXPECT_EQ(top.errnum(), 0);
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->text(), mid.text());
  EXPECT_TRUE(top.HasText("register failed: dial tcp 127.0.0.1:8080: Connection refused"));
}

TEST(Error, WrapFillsOtherPlaceholdersInOrder) {
  // The cause is passed before the address yet fills %w, so %s takes the next non-error argument
  // in order.
  Error e = Error::Wrap("文件快传无法监听 %s：%w", Error("address in use", EADDRINUSE), "100.64.0.2:47321");
  EXPECT_EQ(e.text(), "文件快传无法监听 100.64.0.2:47321：address in use");
  EXPECT_TRUE(e.HasErrno(EADDRINUSE));
}

TEST(Error, FindReachesAnyDepth) {
  Error e = Error::Wrap("a: %w", Error::Wrap("b: %w", Error("already registered")));
  const Error* hit = e.Find([](const Error& x) { return x.text() == "already registered"; });
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->cause(), nullptr);
}

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("地址 %s", "100.64.0.1"), "地址 100.64.0.1"},
      {Format("ListenPort = %d", 51820), "ListenPort = 51820"},
      {Format("%d%%", -3), "-3%"},
      {Format("%s and %s", "one"), "one and %!s(MISSING)"},
      {Format("trailing %"), "trailing %"},
  };
  // A %s without an argument becomes %!s(MISSING), a lone trailing % is kept as is, and %% gives a
  // single %.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Result, ContextWrapsOnlyFailures) {
  Result<int> ok = 7;
  // On success Context returns the value untouched and never formats the message.
  EXPECT_EQ(*Context(ok, "x: %w"), 7);
  Result<int> bad = Fail("boom");
  auto wrapped = Context(bad, "sync failed: %w");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().text(), "sync failed: boom");
}

}  // namespace
}  // namespace quenby
