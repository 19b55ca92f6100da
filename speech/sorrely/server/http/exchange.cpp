/*
 * Passes on the first answer alone, even when threads race to answer, by atomically swapping one
 * flag.
 */
#include "sorrely/server/http/exchange.h"

namespace sorrely::server::http {

Exchange::Exchange(Request request, Deliver deliver, std::shared_ptr<const void> hold)
    : request_(std::move(request)), deliver_(std::move(deliver)), hold_(std::move(hold)) {}

void Exchange::answer(Response response) {
  if (answered_.exchange(true))
    return;
  deliver_(std::move(response));
}

std::function<bool()> Exchange::stop_hook() {
  // shared_from_this() throws std::bad_weak_ptr unless a shared_ptr already owns the exchange.
  return [self = shared_from_this()] { return self->client_gone(); };
}

} // namespace sorrely::server::http
