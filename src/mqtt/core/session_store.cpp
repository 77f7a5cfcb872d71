#include "mqtt/core/session_store.hpp"

#include <cstdio>

namespace mqtt {

SessionStore::SessionStore(SessionLimits limits, SubscriptionIndex& subscriptions,
                           std::chrono::system_clock::time_point started)
    : limits_(limits), subscriptions_(subscriptions), started_(started) {}

std::string SessionStore::assignClientID() {
  auto started = std::chrono::duration_cast<std::chrono::milliseconds>(started_.time_since_epoch()).count();
  char text[48];
  std::snprintf(text, sizeof text, "rovelog-%llx-%llx", static_cast<unsigned long long>(started),
                static_cast<unsigned long long>(++assignedIDs_));
  return text;
}

void SessionStore::end(const std::shared_ptr<Session>& session) {
  session->discard();
  for (const auto& filter : session->filters()) subscriptions_.remove(filter, session.get());
}

SessionStore::Opened SessionStore::open(const std::string& clientID, bool cleanStart,
                                        std::shared_ptr<ClientLink> peer,
                                        std::shared_ptr<const ClientInfo> info) {
  Opened opened;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(clientID);
    if (it != sessions_.end() && !cleanStart) {
      opened.session = it->second;
      opened.present = true;
    } else {
      if (it != sessions_.end()) opened.replaced = it->second;
      opened.session = std::make_shared<Session>(clientID, limits_);
      sessions_[clientID] = opened.session;
    }
    // The connection that held the id (of the resumed or the replaced
    // session) is taken over.
    if (opened.replaced) opened.previous = opened.replaced->claim(nullptr, nullptr);
    auto displaced = opened.session->claim(std::move(peer), std::move(info));
    if (displaced) opened.previous = std::move(displaced);
  }
  if (opened.replaced) end(opened.replaced);
  return opened;
}

bool SessionStore::endIfOffline(const std::shared_ptr<Session>& session) {
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session->clientID());
    if (it == sessions_.end() || it->second != session || session->online()) return false;
    sessions_.erase(it);
  }
  end(session);
  return true;
}

std::vector<std::shared_ptr<Session>> SessionStore::endExpired(Session::Clock::time_point now) {
  std::vector<std::shared_ptr<Session>> expired;
  {
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->expired(now)) {
        expired.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& session : expired) end(session);
  return expired;
}

std::size_t SessionStore::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::vector<std::shared_ptr<Session>> SessionStore::all() const {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lock(mutex_);
  out.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) out.push_back(session);
  return out;
}

std::size_t SessionStore::inflightTotal() const {
  std::size_t total = 0;
  for (const auto& session : all()) total += session->inflightCount();
  return total;
}

}  // namespace mqtt
