/*
 * Carries commands from the store to the broker and records what becomes of them. submit(), a new
 * subscription and the periodic sweep all lead to deliverWaiting() on the single thread of work_,
 * which claims each command in the store and then publishes it with its id as the tag.
 * onDelivered() gets that tag back and marks the command delivered, and takeAnswer() pairs a reply
 * with its command. The store holds the state of the commands; stopped_ ends the sweeps and
 * refuses further submissions.
 */
#include "ingest/command_service.hpp"

#include <future>
#include <set>
#include <utility>

#include <boost/asio/post.hpp>

#include "config/command_topic.hpp"
#include "ingest/device_topics.hpp"
#include "tracker/command_text.hpp"

namespace rovelog {
namespace {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How long submit waits for the publishes of its device on the work thread.
constexpr auto kSubmitDeliveryWait = std::chrono::seconds(10);

}  // namespace

CommandService::CommandService(std::shared_ptr<Store> store, mqtt::Broker& broker, base::Logger& log,
                               CommandSettings settings)
    : store_(std::move(store)),
      broker_(broker),
      log_(log),
      settings_(std::move(settings)),
      sweepTimer_(work_.get_executor()) {}

CommandService::~CommandService() { stop(); }

// The hook's stop and the destructor may both come here; call_once lets the first do the work and
// holds a concurrent second one until it is through. Not to be called on the work thread, which
// would then join itself.
void CommandService::stop() {
  std::call_once(stopOnce_, [this] {
    stopped_ = true;
    // Posted, because the timer is otherwise used on the work thread and is not made for
    // concurrent calls. Without the cancel, join() would wait for the pending timer, up to a whole
    // interval. A sweep already running either sees stopped_ and arms nothing, or arms the timer
    // before this handler gets its turn.
    boost::asio::post(work_, [this] { sweepTimer_.cancel(); });
    work_.join();
  });
}

void CommandService::start() {
  boost::asio::post(work_, [this] { sweep(); });
}

void CommandService::armSweep() {
  if (stopped_) return;
  sweepTimer_.expires_after(kCommandSweepInterval);
  sweepTimer_.async_wait([this](const boost::system::error_code& ec) {
    // A wait that had already expired when the cancel ran still reports success, so the error code
    // alone does not tell that the service is stopping.
    if (!ec && !stopped_) sweep();
  });
}

void CommandService::sweep() {
  // The cutoff is the present time less expireAfter: with 24 hours, 86400000 ms ago. If this step
  // fails, the sweep still goes on to deliver.
  if (auto expired = store_->ExpireCommands(nowMs() - std::chrono::milliseconds(settings_.expireAfter).count());
      !expired) {
    log_.error("Abgelaufene Befehle konnten nicht markiert werden", {{"err", expired.error()}});
  } else if (*expired > 0) {
    log_.info("Befehle abgelaufen", {{"anzahl", *expired}});
  }
  auto waiting = store_->WaitingCommands({}, kMaxWaitingCommandsTotal);
  if (!waiting) {
    log_.error("Wartende Befehle konnten nicht gelesen werden", {{"err", waiting.error()}});
  } else {
    // The set names each device once, however many commands it has waiting; deliverWaiting() reads
    // them again for itself.
    std::set<std::string> devices;
    for (const auto& cmd : *waiting) devices.insert(cmd.imei);
    for (const auto& imei : devices) deliverWaiting(imei);
  }
  // Armed last, and after a failed step too, so sweeps do not overlap and one store error does not
  // end them.
  armSweep();
}

bool CommandService::isTracker(const mqtt::ClientInfo& client, const std::vector<std::string>& filters,
                               std::string_view imei) const {
  // An IMEI from the client's certificate settles the question either way: a tracker certified for
  // another device does not count, even when subscribed to exactly this topic.
  if (const auto own = deviceIMEI(client)) return *own == imei;
  const std::string topic = commandTopicOf(settings_.topicTemplate, imei);
  for (const auto& filter : filters)
    if (filter == topic) return true;
  return false;
}

bool CommandService::trackerConnected(std::string_view imei) const {
  for (const auto& s : broker_.subscribers(commandTopicOf(settings_.topicTemplate, imei)))
    if (s.client && isTracker(*s.client, s.filters, imei)) return true;
  return false;
}

void CommandService::deliverWaiting(const std::string& imei) {
  if (stopped_ || !trackerConnected(imei)) return;
  auto waiting = store_->WaitingCommands(imei, kMaxWaitingCommandsPerDevice);
  if (!waiting) {
    log_.error("Wartende Befehle konnten nicht gelesen werden", {{"imei", imei}, {"err", waiting.error()}});
    return;
  }
  const std::string topic = commandTopicOf(settings_.topicTemplate, imei);
  for (const auto& cmd : *waiting) {
    // Claimed before it is published: of two servers that read the same waiting command, only the
    // one whose claim succeeds sends it.
    auto claimed = store_->ClaimCommand(cmd.id, nowMs());
    if (!claimed) {
      log_.error("Befehl konnte nicht als gesendet markiert werden", {{"id", cmd.id}, {"err", claimed.error()}});
      return;  // the rest keep their order: they go at the next chance
    }
    if (!*claimed) continue;  // published by another server, or expired meanwhile
    broker_.publish(topic, commandPayload(cmd.text), mqtt::QoS::AtLeastOnce, false,
                    static_cast<std::uint64_t>(cmd.id));
    log_.info("Befehl gesendet", {{"id", cmd.id}, {"imei", imei}, {"topic", topic}});
  }
}

void CommandService::onSubscribed(const mqtt::ClientInfo&, std::string_view filter) {
  const auto device = deviceOfCommandFilter(settings_.topicTemplate, filter);
  if (!device || stopped_) return;
  // The handler runs after this call has returned, so it takes its own copy of the IMEI rather
  // than a view.
  boost::asio::post(work_, [this, imei = std::string(*device)] { deliverWaiting(imei); });
}

void CommandService::onDelivered(const mqtt::ClientInfo& client, const mqtt::Delivery& delivery) {
  const auto device = deviceOfCommandTopic(settings_.topicTemplate, delivery.topic);
  if (!device || !isTracker(client, delivery.filters, *device) || stopped_) return;
  const auto id = static_cast<std::int64_t>(delivery.tag);
  boost::asio::post(work_, [this, id, clientID = client.id] {
    auto marked = store_->MarkCommandDelivered(id, nowMs());
    if (!marked) {
      log_.error("Befehl konnte nicht als zugestellt markiert werden", {{"id", id}, {"err", marked.error()}});
    } else if (*marked) {
      log_.info("Befehl zugestellt", {{"id", id}, {"client", clientID}});
    }
  });
}

// Not to be called on the work thread either: it would wait for a handler queued behind itself
// until the time runs out.
base::Result<StoredCommand> CommandService::submit(std::string_view imei, std::string_view text,
                                                   std::string_view who) {
  if (auto fault = commandTextFault(text)) return base::fail(*fault);
  if (stopped_) return base::fail("der Server wird beendet");
  auto added = store_->AddCommand(NewCommand{.imei = std::string(imei),
                                             .text = std::string(text),
                                             .who = std::string(who),
                                             .createdMs = nowMs(),
                                             .maxWaitingPerDevice = kMaxWaitingCommandsPerDevice,
                                             .maxWaitingTotal = kMaxWaitingCommandsTotal});
  if (!added) return base::fail("Befehl konnte nicht gespeichert werden: " + added.error().message);
  if (!*added)
    return base::fail("zu viele wartende Befehle (höchstens " + std::to_string(kMaxWaitingCommandsPerDevice) +
                      " je Gerät, " + std::to_string(kMaxWaitingCommandsTotal) + " insgesamt)");
  const std::int64_t id = **added;
  log_.info("Befehl angenommen", {{"id", id}, {"imei", imei}, {"von", who}});
  // Shared with the handler, since submit may stop waiting and return before the handler sets the
  // promise.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  boost::asio::post(work_, [this, done, imei = std::string(imei)] {
    deliverWaiting(imei);
    done->set_value();
  });
  // Running out of time is no error: the command is stored and its delivery stays queued. The read
  // below returns whatever state it has reached by then.
  static_cast<void>(finished.wait_for(kSubmitDeliveryWait));
  auto stored = store_->CommandByID(id);
  if (!stored) return base::fail("Befehl konnte nicht gelesen werden: " + stored.error().message);
  if (!*stored) return base::fail("Befehl " + std::to_string(id) + " nicht gefunden");
  return std::move(**stored);
}

// The result tells whether the payload was an answer, not whether a command was found for it: a
// store error or an answer without an open command is logged and still gives true.
bool CommandService::takeAnswer(std::string_view imei, std::string_view payload, std::int64_t rawID) {
  const auto answer = commandAnswerText(payload);
  if (!answer) return false;
  auto matched = store_->AnswerCommand(imei, *answer, rawID, nowMs());
  if (!matched) {
    log_.error("Antwort konnte keinem Befehl zugeordnet werden", {{"imei", imei}, {"err", matched.error()}});
  } else if (*matched) {
    log_.info("Antwort auf Befehl gespeichert", {{"id", **matched}, {"imei", imei}});
  } else {
    log_.info("Antwort ohne offenen Befehl", {{"imei", imei}});
  }
  return true;
}

}  // namespace rovelog
