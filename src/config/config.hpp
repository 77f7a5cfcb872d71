#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace rovelog {

// The placeholder host name of the example configuration; it names no real host.
inline constexpr const char* kPlaceholderDomain = "tracker.example";

// The OpenStreetMap standard tile server.
inline constexpr const char* kOpenStreetMapTiles = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";

// How long a device may stay silent before the fleet view shows it offline,
// and the most that may be set.
inline constexpr std::int64_t kDefaultOfflineMinutes = 30;
inline constexpr std::int64_t kMaxOfflineMinutes = 10080;  // a week
inline constexpr std::int64_t kMaxCommandExpireHours = 8760;  // a year

// All settings, as the configuration file holds them. A plain value: every user
// keeps its own copy and nothing changes it after loading.
struct Config {
  // Added after the original settings: read when present, not written by
  // init-config.
  struct Retention {
    std::int64_t Days = 0;  // raw messages older than this many days are deleted; 0 keeps everything
  };
  // Added after the original settings: read when present, not written by
  // init-config. A value 0 (or absent) switches its event off.
  struct Events {
    double OverspeedKmh = 0;              // overspeed above this speed, km/h
    std::int64_t OverspeedSeconds = 10;   // for at least this long
    double LowVoltage = 0;                // power cut below this external voltage (IO 66), volts
    std::int64_t OfflineMinutes = 0;      // offline after this long without a message
    std::string Geofences;                // the zones' GeoJSON file; empty: no zones
  };
  // Added after the original settings: read when present, not written by
  // init-config.
  struct StoreOptions {
    // The storing thread writes every publish waiting when it gets free in
    // one transaction (SQLite only; see StorageHook); false: one commit per
    // raw message, per record and per mark.
    bool GroupCommit = false;
  };
  // Added after the original settings: read when present, not written by
  // init-config. The commands to trackers.
  struct Commands {
    // The topic a tracker takes its commands on; "{imei}" stands for its
    // IMEI and fills one whole level.
    std::string Topic = "{imei}/commands";
    std::int64_t ExpireHours = 24;  // a command not sent by then is no longer sent
  };
  struct Certs {
    std::string Dir = "certs";
    std::int64_t LifetimeYears = 5;
    bool AutoGenerate = true;
    bool RequireClientCert = true;
  };
  struct Dongle {
    bool RequireAuth = true;
    std::string Username = "fmc003";
    std::string Password;
    // Added after the original settings (read when present, not written by
    // init-config): false refuses clients that present the shared device
    // certificate, once every tracker has one of its own.
    bool SharedCertificate = true;
  };
  struct Web {
    bool Enabled = true;
    std::int64_t Port = 8080;
    std::string Listen;
    // The map's tile server, a URL template with {z}, {x} and {y}; empty
    // draws the map without tiles.
    std::string TileURL = kOpenStreetMapTiles;
    // HTTPS only on the viewer's port: with the server certificate of
    // certs.dir, or with CertFile and KeyFile when both are set.
    bool TLS = false;
    std::string CertFile;
    std::string KeyFile;
    // Added after the original settings (read when present, not written by
    // init-config): the fleet view shows a device "offline" once its newest
    // message is older than this many minutes.
    std::int64_t OfflineMinutes = kDefaultOfflineMinutes;
    // init-config): how many live streams (/live) may be open at once.
    std::int64_t LiveViewers = 256;
    // Added after the original settings (read when present, not written by
    // init-config): the viewer's address as others reach it
    // ("https://tracker.example:8080"), for links in mails; empty: no links.
    std::string PublicURL;
  };

  // Added after the original settings (read when present, not written by
  // init-config): who else hears of the events and positions.
  struct NotifySettings {
    // An HTTP(S) receiver: each delivery is a signed JSON POST.
    struct Webhook {
      std::string URL = {};
      std::string Secret = {};                        // the HMAC-SHA256 key of the signature header
      std::vector<std::string> Events = {"*"};   // event keys, or "*" for every event
      bool Positions = false;                    // also every stored record
      std::string CA = {};                            // a CA file instead of the system's store; empty: the system's
    };
    // One German plain-text mail per event, through an SMTP server.
    struct Mail {
      std::string SMTP = {};  // "smtp://host:587" (STARTTLS) or "smtps://host:465"; empty: no mail
      std::string User = {};
      std::string Password = {};
      std::string From = {};
      std::vector<std::string> To = {};
      std::vector<std::string> Events = {"*"};
    };
    std::vector<Webhook> Webhooks = {};
    Mail Email = {};
    // The broker publishes rovelog/IMEI/position and rovelog/IMEI/event.
    bool MQTT = false;
    // The broker publishes owntracks/rovelog/IMEI in the OwnTracks format.
    bool OwnTracks = false;
    // How long a delivery is retried before it is dropped.
    std::int64_t RetryHours = 48;
  };

  std::string Domain = kPlaceholderDomain;
  std::vector<std::string> ExtraHosts;
  std::int64_t TLSPort = 8883;
  std::int64_t PlainPort = 0;
  std::string Database = "rovelog.db";
  // Added after the original settings: connections to a PostgreSQL database;
  // 0 takes as many as the broker has threads for blocking hook work.
  std::int64_t DatabasePool = 0;
  Certs Certs;
  Dongle Dongle;
  Web Web;
  Retention Retention;
  Events Events;
  NotifySettings Notify;
  StoreOptions Store;
  Commands Commands;

  // Domain (when not empty) followed by every ExtraHosts entry, unfiltered.
  std::vector<std::string> Hosts() const;
  // ":" and the port, or empty when the port is 0.
  std::string TLSAddr() const;
  std::string PlainAddr() const;
  // Web.Listen, ":" and Web.Port, always.
  std::string WebAddr() const;
};

// Defaults, then the file at `path` over them, then validation.
base::Result<Config> LoadConfig(const std::string& path);

// The validation rules, first failing rule wins; called by LoadConfig.
base::Status validate(const Config& cfg);

}  // namespace rovelog
