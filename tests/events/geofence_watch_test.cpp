// The watch over the zone file: a changed file is taken, a broken or missing
// one leaves the zones in force and is reported once with its place, and
// readers on other threads always hold a whole zone set.
#include "events/geofence_watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events_test_support.hpp"

namespace rovelog::events {
namespace {

using test::featureCollection;
using testing::HasSubstr;

class ZoneWatch : public testing::Test {
 protected:
  // Replaces the file as an editor or a deployment does: a new file renamed over it.
  void replaceFile(const std::string& text) {
    test::writeText(path_ + ".neu", text);
    std::filesystem::rename(path_ + ".neu", path_);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  test::ScratchDir dir_;
  const std::string path_ = dir_.path("zones.geojson");
  std::mutex mutex_;
  std::vector<std::string> lines_;
  base::Logger log_{[this](std::string_view line) {
                      std::lock_guard lock(mutex_);
                      lines_.emplace_back(line);
                    },
                    base::Level::Info};
};

TEST_F(ZoneWatch, TakesAChangedFileAndKeepsTheZonesOfABrokenOne) {
  test::writeText(path_, featureCollection({test::depotFeature()}));
  ZoneFileWatch watch(path_, log_);
  EXPECT_TRUE(watch.current()->empty());
  ASSERT_TRUE(watch.loadInitial());
  const std::shared_ptr<const Zones> first = watch.current();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(watch.poll(), ZoneFileWatch::PollResult::Unchanged);

  // Broken: the zones stay, one ERROR line tells where.
  replaceFile("{\"type\": \"FeatureCollection\",\n \"features\": [\n  {\"type\": \"Feature\" \"x\"}]}");
  const std::size_t before = lines().size();
  EXPECT_EQ(watch.poll(), ZoneFileWatch::PollResult::Failed);
  EXPECT_EQ(watch.current(), first);
  ASSERT_EQ(lines().size(), before + 1);
  const std::string error = lines().back();
  EXPECT_THAT(error, HasSubstr("level=ERROR"));
  EXPECT_THAT(error, HasSubstr("datei=" + path_));
  EXPECT_THAT(error, HasSubstr("Zeile 3, Spalte 22"));
  // Not again while the file stays as it is.
  EXPECT_EQ(watch.poll(), ZoneFileWatch::PollResult::Unchanged);
  EXPECT_EQ(lines().size(), before + 1);

  // Mended, with a second zone: taken.
  replaceFile(featureCollection({test::depotFeature(), test::customerFeature()}));
  EXPECT_EQ(watch.poll(), ZoneFileWatch::PollResult::Loaded);
  ASSERT_EQ(watch.current()->size(), 2u);
  EXPECT_EQ(watch.current()->name(1), "Kunde");
  EXPECT_EQ(first->size(), 1u) << "a reader's zones never change under it";
  EXPECT_THAT(lines().back(), HasSubstr("zonen=2"));

  // Written in place (same inode), to another size: taken too.
  test::writeText(path_, featureCollection({test::customerFeature("Lager")}));
  EXPECT_EQ(watch.poll(), ZoneFileWatch::PollResult::Loaded);
  ASSERT_EQ(watch.current()->size(), 1u);
  EXPECT_EQ(watch.current()->name(0), "Lager");
}

TEST_F(ZoneWatch, AMissingFileKeepsTheZones) {
  test::writeText(path_, featureCollection({test::depotFeature()}));
  ZoneFileWatch watch(path_, log_);
  EXPECT_EQ(watch.poll(), ZoneFileWatch::PollResult::Loaded);
  std::filesystem::remove(path_);
  EXPECT_EQ(watch.poll(), ZoneFileWatch::PollResult::Failed);
  EXPECT_EQ(watch.current()->size(), 1u);
  EXPECT_THAT(lines().back(), HasSubstr("level=ERROR"));
  EXPECT_EQ(watch.poll(), ZoneFileWatch::PollResult::Unchanged);
  test::writeText(path_, featureCollection({test::depotFeature(), test::customerFeature()}));
  EXPECT_EQ(watch.poll(), ZoneFileWatch::PollResult::Loaded);
  EXPECT_EQ(watch.current()->size(), 2u);
}

TEST_F(ZoneWatch, TheFirstLoadReportsItsError) {
  ZoneFileWatch missing(dir_.path("none.geojson"), log_);
  auto status = missing.loadInitial();
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message, HasSubstr("Zonendatei " + dir_.path("none.geojson")));
  test::writeText(path_, "{\"type\":\"FeatureCollection\",\"features\":[{}]}");
  ZoneFileWatch broken(path_, log_);
  status = broken.loadInitial();
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message, HasSubstr("features[0] (Zeile 1, Spalte 41)"));
  EXPECT_TRUE(broken.current()->empty());
  EXPECT_TRUE(lines().empty()) << "the caller reports a failed start";
}

// Readers take the zones while the file changes under them: each set they
// hold is one of the files, whole.
TEST_F(ZoneWatch, ReadersOnOtherThreadsHoldWholeSets) {
  test::writeText(path_, featureCollection({test::depotFeature()}));
  ZoneFileWatch watch(path_, log_);
  ASSERT_TRUE(watch.loadInitial());
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        const auto zones = watch.current();
        const bool whole = (zones->size() == 1 && zones->name(0) == "Depot") ||
                           (zones->size() == 2 && zones->name(1) == "Kunde" &&
                            !zones->zonesAt(52.53, 13.45).empty());
        if (!whole) ++wrong;
        ++reads;
      }
    });
  for (int round = 0; round < 40; ++round) {
    replaceFile(round % 2 ? featureCollection({test::depotFeature()})
                          : featureCollection({test::depotFeature(), test::customerFeature()}));
    EXPECT_EQ(watch.poll(), ZoneFileWatch::PollResult::Loaded);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace rovelog::events
