#include "base/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Outcome = base::OptionParse::Outcome;
using Args = std::vector<std::string>;

constexpr const char* kDumpListing =
    "Usage of dump:\n"
    "  -config string\n"
    "    \tPfad zur JSON-Config (fuer den DB-Pfad) (default \"config.json\")\n"
    "  -db string\n"
    "    \tPfad zur SQLite-Datenbank (ueberschreibt die Config)\n"
    "  -n int\n"
    "    \tAnzahl der letzten Datensaetze (default 10)\n";

// The options of the dump command, defined out of alphabetical order on purpose.
struct DumpOptions {
  base::OptionSet set{"dump"};
  const std::int64_t& n = set.addInt("n", 10, "Anzahl der letzten Datensaetze");
  const std::string& db = set.addString("db", "", "Pfad zur SQLite-Datenbank (ueberschreibt die Config)");
  const std::string& config = set.addString("config", "config.json", "Pfad zur JSON-Config (fuer den DB-Pfad)");
};

TEST(OptionSet, ListingLayout) {
  DumpOptions o;
  EXPECT_EQ(o.set.listing(), kDumpListing);

  base::OptionSet serve("serve");
  serve.addString("config", "config.json", "Pfad zur JSON-Config");
  EXPECT_EQ(serve.listing(),
            "Usage of serve:\n"
            "  -config string\n"
            "    \tPfad zur JSON-Config (default \"config.json\")\n");
}

TEST(OptionSet, ListingDefaults) {
  base::OptionSet set("x");
  set.addInt("neg", -3, "negativ");
  set.addInt("zero", 0, "null");
  set.addString("quote", "a\"b\\c", "zitiert");
  set.addString("multi", "", "zwei\nZeilen");
  EXPECT_EQ(set.listing(),
            "Usage of x:\n"
            "  -multi string\n"
            "    \tzwei\n"
            "    \tZeilen\n"
            "  -neg int\n"
            "    \tnegativ (default -3)\n"
            "  -quote string\n"
            "    \tzitiert (default \"a\\\"b\\\\c\")\n"
            "  -zero int\n"
            "    \tnull\n");
}

TEST(OptionSet, AcceptedSyntax) {
  struct Case {
    Args args;
    std::int64_t n;
    std::string db;
    std::string config;
    Args rest;
  };
  const Case cases[] = {
      {{}, 10, "", "config.json", {}},
      {{"-n", "20"}, 20, "", "config.json", {}},
      {{"-n=20"}, 20, "", "config.json", {}},
      {{"--n", "20"}, 20, "", "config.json", {}},
      {{"--n=20"}, 20, "", "config.json", {}},
      {{"-n", "-5"}, -5, "", "config.json", {}},
      {{"-n", "0x10", "-db", "x.db"}, 16, "x.db", "config.json", {}},
      {{"-n", "1", "-n", "2"}, 2, "", "config.json", {}},  // the last one wins
      {{"-db="}, 10, "", "config.json", {}},
      {{"-db", ""}, 10, "", "config.json", {}},
      {{"-db=a=b"}, 10, "a=b", "config.json", {}},
      {{"-config", "-n"}, 10, "", "-n", {}},  // the next argument is the value, whatever it looks like
      {{"-config", "--"}, 10, "", "--", {}},
      // Parsing stops at the first argument that is no option.
      {{"20"}, 10, "", "config.json", {"20"}},
      {{"-n", "3", "x", "-n", "4"}, 3, "", "config.json", {"x", "-n", "4"}},
      {{"-", "-n", "4"}, 10, "", "config.json", {"-", "-n", "4"}},
      {{"--", "-n", "4"}, 10, "", "config.json", {"-n", "4"}},
      {{"-n", "4", "--", "--"}, 4, "", "config.json", {"--"}},
      {{"", "-n", "4"}, 10, "", "config.json", {"", "-n", "4"}},
      {{"-db", "ä.db", "-config=c d.json"}, 10, "ä.db", "c d.json", {}},
  };
  for (const Case& c : cases) {
    DumpOptions o;
    const base::OptionParse result = o.set.parse(c.args);
    const std::string where = testing::PrintToString(c.args);
    ASSERT_EQ(result.outcome, Outcome::Parsed) << where << "\n" << result.diagnostic;
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.diagnostic, "") << where;
    EXPECT_EQ(result.exitStatus(), 0);
    EXPECT_EQ(o.n, c.n) << where;
    EXPECT_EQ(o.db, c.db) << where;
    EXPECT_EQ(o.config, c.config) << where;
    EXPECT_EQ(o.set.rest(), c.rest) << where;
  }
}

TEST(OptionSet, Rejected) {
  struct Case {
    Args args;
    std::string line;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-N", "3"}, "flag provided but not defined: -N"},
      {{"-n", "1", "-x"}, "flag provided but not defined: -x"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"--db"}, "flag needs an argument: -db"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n="}, "invalid value \"\" for flag -n: parse error"},
      {{"-n", "1.5"}, "invalid value \"1.5\" for flag -n: parse error"},
      {{"-n", " 1"}, "invalid value \" 1\" for flag -n: parse error"},
      {{"-n", "a\"b"}, "invalid value \"a\\\"b\" for flag -n: parse error"},
      {{"-n", "\xff"}, "invalid value \"\\xff\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"--n=-99999999999999999999"}, "invalid value \"-99999999999999999999\" for flag -n: value out of range"},
      {{"---n"}, "bad flag syntax: ---n"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=1"}, "bad flag syntax: --=1"},
  };
  for (const Case& c : cases) {
    DumpOptions o;
    const base::OptionParse result = o.set.parse(c.args);
    const std::string where = testing::PrintToString(c.args);
    ASSERT_EQ(result.outcome, Outcome::Failed) << where;
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.exitStatus(), 2);
    EXPECT_EQ(result.diagnostic, c.line + "\n" + kDumpListing) << where;
  }
}

// A switch stands alone or takes its value after "="; the next argument is
// never its value.
TEST(OptionSet, Switch) {
  struct Case {
    Args args;
    bool points;
    Args rest;
    std::string failure;  // the error line; empty when the arguments parse
  };
  const Case cases[] = {
      {{}, false, {}, ""},
      {{"-points"}, true, {}, ""},
      {{"--points"}, true, {}, ""},
      {{"-points=true"}, true, {}, ""},
      {{"-points=1"}, true, {}, ""},
      {{"-points=T"}, true, {}, ""},
      {{"-points", "-points=false"}, false, {}, ""},
      {{"-points=0"}, false, {}, ""},
      {{"-points", "false"}, true, {"false"}, ""},
      {{"-points", "-n", "3"}, true, {}, ""},
      {{"-points=yes"}, false, {}, "invalid boolean value \"yes\" for -points: parse error"},
      {{"-points="}, false, {}, "invalid boolean value \"\" for -points: parse error"},
  };
  for (const Case& c : cases) {
    base::OptionSet set("export");
    const bool& points = set.addBool("points", "jeder Datensatz als Punkt");
    set.addInt("n", 0, "Anzahl");
    const base::OptionParse result = set.parse(c.args);
    const std::string where = testing::PrintToString(c.args);
    if (!c.failure.empty()) {
      EXPECT_EQ(result.outcome, Outcome::Failed) << where;
      EXPECT_EQ(result.diagnostic, c.failure + "\n" + set.listing()) << where;
      continue;
    }
    ASSERT_TRUE(result.ok()) << where << "\n" << result.diagnostic;
    EXPECT_EQ(points, c.points) << where;
    EXPECT_EQ(set.rest(), c.rest) << where;
  }
  base::OptionSet set("export");
  set.addBool("points", "jeder Datensatz als Punkt");
  EXPECT_EQ(set.listing(),
            "Usage of export:\n"
            "  -points\n"
            "    \tjeder Datensatz als Punkt\n");
}

TEST(OptionSet, Help) {
  const Args asks[] = {{"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-help=1"}, {"-n", "3", "-h", "-x"}};
  for (const Args& args : asks) {
    DumpOptions o;
    const base::OptionParse result = o.set.parse(args);
    ASSERT_EQ(result.outcome, Outcome::Help) << testing::PrintToString(args);
    EXPECT_EQ(result.exitStatus(), 0);
    EXPECT_EQ(result.diagnostic, kDumpListing);
  }
  // A bad option before the help request is reported first.
  DumpOptions o;
  EXPECT_EQ(o.set.parse({"-x", "-h"}).outcome, Outcome::Failed);
}

TEST(OptionSet, HelpNameDefinedByCommand) {
  base::OptionSet set("cmd");
  const std::string& h = set.addString("h", "", "host");
  const base::OptionParse result = set.parse({"-h", "example"});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(h, "example");
}

TEST(OptionSetDeathTest, ParseOrExitWritesAndExits) {
  EXPECT_EXIT(
      {
        DumpOptions o;
        o.set.parseOrExit({"-x"});
      },
      testing::ExitedWithCode(2), "flag provided but not defined: -x\nUsage of dump:");
  EXPECT_EXIT(
      {
        DumpOptions o;
        o.set.parseOrExit({"-help"});
      },
      testing::ExitedWithCode(0), "Usage of dump:");
  DumpOptions o;
  o.set.parseOrExit({"-n", "7"});
  EXPECT_EQ(o.n, 7);
}

}  // namespace
