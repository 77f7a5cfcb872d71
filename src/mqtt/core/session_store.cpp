#include "mqtt/core/session_store.hpp"

namespace mqtt {

SessionStore::Opened SessionStore::open(const std::string& clientId, bool cleanStart,
                                        std::shared_ptr<ClientLink> peer,
                                        std::shared_ptr<const ClientInfo> info) {
  Opened opened;
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(clientId);
  if (it != sessions_.end() && !cleanStart) {
    opened.session = it->second;
    opened.present = true;
  } else {
    if (it != sessions_.end()) opened.replaced = it->second;
    opened.session = std::make_shared<Session>(clientId, limits_);
    sessions_[clientId] = opened.session;
  }
  // The connection that held the id (of the resumed or the replaced session)
  // is taken over.
  if (opened.replaced) opened.previous = opened.replaced->claim(nullptr, nullptr);
  auto displaced = opened.session->claim(std::move(peer), std::move(info));
  if (displaced) opened.previous = std::move(displaced);
  return opened;
}

bool SessionStore::removeIfOffline(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session->clientId());
  if (it == sessions_.end() || it->second != session || session->online()) return false;
  sessions_.erase(it);
  return true;
}

std::vector<std::shared_ptr<Session>> SessionStore::takeExpired(Session::Clock::time_point now) {
  std::vector<std::shared_ptr<Session>> expired;
  std::lock_guard lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second->expired(now)) {
      expired.push_back(std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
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
