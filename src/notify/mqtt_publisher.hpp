#pragma once

// The broker's own publishes of what was stored, once it has committed:
//
//   rovelog/IMEI/position       retained, QoS 1: the newest record with a fix
//                               (recordJSON)
//   rovelog/IMEI/event          QoS 1, not retained: each event (eventJSON,
//                               with the record it is stamped at)
//   owntracks/rovelog/IMEI      retained, QoS 1: the same position in the
//                               OwnTracks format (owntracks.hpp)
//
// A retained position follows the device time, not the order of arrival: a
// record older than the newest one published for its device (a tracker's
// buffer sent late) replaces neither retained position; its events are
// published all the same. Publishing hands the message to the broker and
// returns: it never waits for a subscriber.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "notify/newest_times.hpp"
#include "store/store.hpp"
#include "tracker/decoded_records.hpp"
#include "tracker/record.hpp"

namespace rovelog::notify {

// The topics of the broker's own publishes begin with these; no client may
// publish to them, nor a tracker with a certificate of its own read them.
inline constexpr std::string_view kRovelogTopicPrefix = "rovelog/";
inline constexpr std::array<std::string_view, 2> kBrokerTopicPrefixes = {"rovelog/", "owntracks/rovelog/"};

std::string positionTopic(std::string_view imei);
std::string eventTopic(std::string_view imei);

struct PublisherSettings {
  bool rovelog = false;    // notify.mqtt: rovelog/IMEI/position and rovelog/IMEI/event
  bool ownTracks = false;  // notify.owntracks: owntracks/rovelog/IMEI
};

class BrokerPublisher {
 public:
  // The devices whose newest published time is kept (about 100 bytes each).
  static constexpr std::size_t kMaxDevices = 100'000;
  // Events waiting for their record to be handed over (it is, right after
  // them): beyond this the oldest goes out without a position.
  static constexpr std::size_t kMaxPendingEvents = 1'000;
  // The records kept for the events that come after them.
  static constexpr std::size_t kRecentRecords = 64;
  // How long the device names are used before they are read again.
  static constexpr std::chrono::seconds kNamesRefresh{10};

  // Hands one message to the broker: topic, payload, QoS (0 or 1), retain.
  using Publish = std::function<void(std::string topic, std::string payload, int qos, bool retain)>;
  // Reads the device names.
  using NamesReader = std::function<base::Result<std::map<std::string, std::string>>()>;

  BrokerPublisher(Publish publish, NamesReader names, PublisherSettings settings, std::size_t maxDevices = kMaxDevices);

  // A record whose transaction has committed; on the storing thread.
  void recordStored(std::int64_t recordID, std::string_view imei, const DecodedRecordView& record);
  void recordStored(std::int64_t recordID, std::string_view imei, const Record& record);
  // Events whose transaction has committed.
  void eventsStored(std::span<const StoredEvent> events);

  // Publishes each device's newest position again (after a start, when the
  // broker holds no retained message yet), by the same rule: a device that
  // has sent a newer record meanwhile keeps it. The number of devices
  // published. Stops early once `going` (where given) turns false.
  base::Result<std::size_t> republishLatest(Store& store, const std::function<bool()>& going = {});

  // How many devices' newest times are kept.
  std::size_t devices() const;

 private:
  struct Recent {
    std::int64_t recordID = 0;
    RecordFields fields = {};
  };

  std::string deviceName(std::string_view imei);
  // Publishes the position topics where the record has a fix and is not
  // older than the newest published; under mutex_. Whether it did.
  bool publishPosition(std::int64_t recordID, std::string_view imei, std::string_view name,
                       const RecordFields& fields, const std::map<std::string, std::string>& io);
  void publishEvent(const StoredEvent& event, std::string_view name, const RecordFields* at);

  const Publish publish_;
  const NamesReader readNames_;
  const PublisherSettings settings_;

  std::mutex namesMutex_;
  std::map<std::string, std::string> names_;
  std::chrono::steady_clock::time_point namesRead_{};
  bool namesEverRead_ = false;

  // Held while a message is decided on and handed to the broker, so that
  // the broker retains the positions in the order they were decided.
  mutable std::mutex mutex_;
  NewestTimes newest_;
  std::deque<Recent> recent_;  // newest last
  struct Pending {
    StoredEvent event;
    std::string name;
  };
  std::deque<Pending> pending_;  // events whose record has not come yet
};

}  // namespace rovelog::notify
