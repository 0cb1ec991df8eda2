#pragma once
// The live event stream: the position polling, order stream and
// profit-and-loss threads. They only send events; none touches AccountState.

#include <memory>

#include "domain/broker_connection.h"
#include "base/channel.h"
#include "domain/events.h"
#include "ibkr/ibkr_broker.h"

namespace vexmoril::ibkr {

// Starts the position polling thread (which starts the two others) and hands
// back the receiver and the polling thread's handle. Fails only when the
// system cannot create the thread.
Result<EventStream> start_workers(IbkrWorkerStarter starter);

// Thread bodies; each writes its "[ibkr] ... thread exited" line when it ends.
void run_position_polling(Sender<BrokerEvent> sender, tws::OrderUpdateSubscription order_updates,
                          tws::PnlSubscription pnl_updates, std::shared_ptr<IbkrBroker> broker,
                          ShutdownFlag shutdown);
void order_stream_thread(tws::OrderUpdateSubscription order_updates,
                         std::shared_ptr<IbkrBroker> broker, Sender<BrokerEvent> sender,
                         ShutdownFlag shutdown);
void run_order_stream(tws::OrderUpdateSubscription& order_updates, const IbkrBroker& broker,
                      const Sender<BrokerEvent>& sender, const std::atomic<bool>& shutdown);
void run_pnl_stream(tws::PnlSubscription pnl_updates, std::shared_ptr<IbkrBroker> broker,
                    Sender<BrokerEvent> sender);

// The metrics of one profit-and-loss update over the summary fetched for it.
AccountMetrics metrics_from_pnl(const tws::Pnl& update,
                                const std::optional<AccountMetrics>& summary);

}  // namespace vexmoril::ibkr
