// Device names on both kinds of database, through the Store interface,
// checked with SQL over a connection of its own.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store/store_backend_fixture.hpp"

namespace rovelog {
namespace {

using testing::Backend;
using testing::nameOf;
using testing::readOf;

using Names = std::map<std::string, std::string>;

// Adds nothing to the fixture; the suite needs a class of its own to be instantiated by name
// below.
class StoreDeviceNamesTest : public testing::StoreBackendTest {};

TEST_P(StoreDeviceNamesTest, NamesAreSetReplacedAndClearedByIMEI) {
  // A database without names gives an empty map, not an error.
  EXPECT_EQ(readOf(store_->DeviceNames()), Names{});
  ASSERT_TRUE(store_->SetDeviceName("356307042441013", "Transporter 1"));
  // Umlauts, typographic quotes and, further down, markup have to come back as they went in; the
  // store neither escapes nor strips them.
  ASSERT_TRUE(store_->SetDeviceName("490154203237518", "Kühlwagen „Süd“"));
  ASSERT_TRUE(store_->SetDeviceName("356307042441013", "<b>Transporter</b> \"1\""));  // replaces the first
  EXPECT_EQ(readOf(store_->DeviceNames()),
            (Names{{"356307042441013", "<b>Transporter</b> \"1\""}, {"490154203237518", "Kühlwagen „Süd“"}}));
  // The table itself holds one row for each IMEI, so replacing changed the row instead of adding a
  // second that the map would hide.
  EXPECT_EQ(query("SELECT imei, name FROM device_names ORDER BY imei"),
            (Rows{{"356307042441013", "<b>Transporter</b> \"1\""}, {"490154203237518", "Kühlwagen „Süd“"}}));

  // The result tells whether there was a name to remove; clearing an absent one is no error.
  EXPECT_EQ(store_->ClearDeviceName("356307042441013"), true);
  EXPECT_EQ(store_->ClearDeviceName("356307042441013"), false);  // already gone
  EXPECT_EQ(store_->ClearDeviceName("864636060000003"), false);  // never named
  EXPECT_EQ(readOf(store_->DeviceNames()), (Names{{"490154203237518", "Kühlwagen „Süd“"}}));
}

TEST_P(StoreDeviceNamesTest, NamesStayWithTheDatabase) {
  ASSERT_TRUE(store_->SetDeviceName("356307042441013", "Bagger"));
  // Closed first, so the name read below comes from the database and not from anything the old
  // store kept in memory.
  ASSERT_TRUE(store_->Close());
  store_ = testing::openOrFail(database_);
  EXPECT_EQ(readOf(store_->DeviceNames()), (Names{{"356307042441013", "Bagger"}}));
}

TEST_P(StoreDeviceNamesTest, AReadSessionReadsTheNamesOfItsSnapshot) {
  ASSERT_TRUE(store_->SetDeviceName("356307042441013", "Bagger"));
  auto session = store_->OpenReadSession();
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(readOf(session->deviceNames()), (Names{{"356307042441013", "Bagger"}}));
  // A later change is not part of the snapshot.
  ASSERT_TRUE(store_->SetDeviceName("356307042441013", "Kran"));
  EXPECT_EQ(readOf(session->deviceNames()), (Names{{"356307042441013", "Bagger"}}));
  // The session opened now reads Kran, which proves that the change was committed and that the
  // older session kept to its snapshot.
  auto opened = ReadSession::open(database_);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(readOf(opened->deviceNames()), (Names{{"356307042441013", "Kran"}}));
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreDeviceNamesTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         nameOf);

}  // namespace
}  // namespace rovelog
