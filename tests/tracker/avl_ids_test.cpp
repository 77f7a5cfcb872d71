#include "tracker/avl_ids.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace rovelog {
namespace {

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, ',')) fields.push_back(field);
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return fields;
}

// The embedded table is the CSV: every row, field for field, in id order.
TEST(AVLIDs, EmbeddedTableMatchesTheCSV) {
  std::ifstream csv(ROVELOG_SOURCE_DIR "/data/avl-ids.csv");
  ASSERT_TRUE(csv) << "data/avl-ids.csv not readable";
  std::string line;
  std::getline(csv, line);
  std::size_t rows = 0;
  while (std::getline(csv, line)) {
    if (line.empty()) continue;
    const auto f = split(line);
    ASSERT_EQ(f.size(), 9u) << line;
    const AVLID* row = findAVLID(static_cast<std::uint32_t>(std::stoul(f[0])));
    ASSERT_NE(row, nullptr) << line;
    EXPECT_EQ(row->name, f[1]) << line;
    EXPECT_EQ(row->nameDe, f[2]) << line;
    const char* types[] = {"unsigned", "signed", "HEX", "ASCII"};
    EXPECT_EQ(types[static_cast<int>(row->type)], f[3]) << line;
    EXPECT_EQ(row->bytes == 0 ? std::string("variable") : std::to_string(row->bytes), f[4]) << line;
    EXPECT_EQ(row->multiplier, f[5]) << line;
    EXPECT_EQ(row->unit, f[6]) << line;
    EXPECT_EQ(row->group, f[7]) << line;
    ++rows;
  }
  EXPECT_EQ(avlIDs().size(), rows);
  for (std::size_t i = 1; i < avlIDs().size(); ++i) EXPECT_LT(avlIDs()[i - 1].id, avlIDs()[i].id);
}

TEST(AVLIDs, KnownRowsAndLookupByKey) {
  const AVLID* voltage = findAVLID("66");
  ASSERT_NE(voltage, nullptr);
  EXPECT_EQ(voltage->displayName(), "Bordspannung");
  EXPECT_EQ(voltage->multiplier, "0.001");
  EXPECT_EQ(voltage->unit, "V");
  EXPECT_EQ(voltage->bytes, 2);

  const AVLID* ignition = findAVLID(239u);
  ASSERT_NE(ignition, nullptr);
  EXPECT_EQ(ignition->displayName(), "Zündung");

  // Keys that are not the canonical decimal form of a known id name nothing.
  for (const char* key : {"", "066", "+66", "-66", "66 ", "6.6", "x", "999999999", "4294967362"}) {
    EXPECT_EQ(findAVLID(std::string_view(key)), nullptr) << key;
  }
  EXPECT_EQ(findAVLID(0u), nullptr);
}

}  // namespace
}  // namespace rovelog
