// Tests of the load-order check over enabled plugins and of the set check's message.
#include "setup/modlib/modlib_fixtures.h"

#include <gtest/gtest.h>

namespace {

using modlibtest::ErrorOf;
using modlibtest::Manifest;

// Pairs a list of plugins in load order with the problem text expected for each of them. The
// resolver returns texts in the same order as its input, empty where nothing is wrong, with
// several problems joined by line breaks. The set check turns those texts into one exception
// message, so its tests cover the layout and the silent success.
struct OrderCase {
  const char* name;
  std::vector<PluginManifest> manifests;
  std::vector<std::string> problems;
};

TEST(PluginLoadOrder, ProblemTexts) {
  // Repeats and shared resources are reported against the first holder: of three plugins claiming
  // cam, a lists b and c, while b and c each list just a. Conflicts count per declaration, so two
  // plugins naming each other both get the line twice.
  const OrderCase cases[] = {
      {"no plugins", {}, {}},
      {"requirement later",
       {Manifest("x", {"y"}), Manifest("y")},
       {"Move required plugin y before x in load order.", ""}},
      {"requirement earlier", {Manifest("y"), Manifest("x", {"y"})}, {"", ""}},
      {"requirement not enabled", {Manifest("x", {"z"})}, {"Requires enabled plugin: z"}},
      {"requires itself",
       {Manifest("x", {"x"})},
       {"Move required plugin x before x in load order."}},
      {"two requirements in list order",
       {Manifest("x", {"q", "y"}), Manifest("y")},
       {"Requires enabled plugin: q\nMove required plugin y before x in load order.", ""}},
      {"duplicates",
       {Manifest("a"), Manifest("a"), Manifest("a")},
       {"Duplicate plugin ID: a\nDuplicate plugin ID: a", "Duplicate plugin ID: a",
        "Duplicate plugin ID: a"}},
      {"conflict one way",
       {Manifest("a", {}, {"b"}), Manifest("b")},
       {"Declared conflict with b", "Declared conflict with a"}},
      {"conflict both ways",
       {Manifest("a", {}, {"b"}), Manifest("b", {}, {"a"})},
       {"Declared conflict with b\nDeclared conflict with b",
        "Declared conflict with a\nDeclared conflict with a"}},
      {"conflict with absent plugin", {Manifest("a", {}, {"zzz"})}, {""}},
      {"conflict with itself", {Manifest("a", {}, {"a"})}, {"Declared conflict with a"}},
      {"exclusive claimed three times",
       {Manifest("a", {}, {}, {"cam"}), Manifest("b", {}, {}, {"cam"}),
        Manifest("c", {}, {}, {"cam"})},
       {"Exclusive resource cam also claimed by b\nExclusive resource cam also claimed by c",
        "Exclusive resource cam also claimed by a", "Exclusive resource cam also claimed by a"}},
      {"different resources",
       {Manifest("a", {}, {}, {"cam"}), Manifest("b", {}, {}, {"hud"})},
       {"", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modsel_ResolvePluginOrder(c.manifests), c.problems) << c.name;
  }
}

TEST(PluginLoadOrder, IdsAreComparedExactly) {
  // If hyphen and underscore were treated alike, these two would be reported as duplicates.
  EXPECT_EQ(modsel_ResolvePluginOrder({Manifest("a-b"), Manifest("a_b", {"a-b"})}),
            (std::vector<std::string>{"", ""}));
}

TEST(PluginLoadOrder, SetCheckNamesOnlyPluginsWithProblems) {
  // Plugin b's requirement on a is met by the earlier entry, so its message lists q and r and
  // skips a.
  std::vector<PluginManifest> set = {Manifest("a"), Manifest("b", {"q", "a", "r"}), Manifest("c")};
  EXPECT_EQ(ErrorOf([&] { modsel_CheckPluginSet(set); }),
            "Name b: Requires enabled plugin: q\nRequires enabled plugin: r\n");

  // One declaration on a puts c in the message too, since a conflict is reported on both sides.
  set[0].conflicts = {"c"};
  EXPECT_EQ(ErrorOf([&] { modsel_CheckPluginSet(set); }),
            "Name a: Declared conflict with c\n"
            "Name b: Requires enabled plugin: q\nRequires enabled plugin: r\n"
            "Name c: Declared conflict with a\n");

  EXPECT_EQ(ErrorOf([] {
              modsel_CheckPluginSet({Manifest("a"), Manifest("b", {"a"})});
            }),
            "(no exception)");
}

}  // namespace
