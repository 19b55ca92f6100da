#pragma once

// One-time tickets: a holder of a ticket may do one thing once, soon after it was issued. Each
// ticket is 128 random bits from the kernel, written as 32 lowercase hex digits; the book holds at
// most a fixed number at a time, a ticket is gone once redeemed, and one not redeemed in time
// expires. Lookups compare every ticket in full, so the time they take tells nothing about how
// close a guess came.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fernwick::platform::gtk {

inline constexpr std::size_t kTicketLength = 32;

// A fresh ticket, or nothing when the kernel gives no random bytes.
std::optional<std::string> random_ticket();

// Whether two tickets are equal, in a time that depends only on their lengths.
bool same_ticket(std::string_view a, std::string_view b);

template <class Payload> class TicketBook {
public:
  using Clock = std::chrono::steady_clock;

  TicketBook(std::size_t capacity, Clock::duration lifetime)
      : capacity_(capacity), lifetime_(lifetime) {}

  // The ticket for `payload`, or nothing when the book is full or no ticket could be made.
  std::optional<std::string> issue(Payload payload, Clock::time_point now) {
    if (entries_.size() >= capacity_)
      return std::nullopt;
    auto ticket = random_ticket();
    if (!ticket)
      return std::nullopt;
    entries_.push_back({*ticket, now + lifetime_, std::move(payload)});
    return ticket;
  }

  // The payload of a ticket that is held and has not expired; the ticket is used up either way.
  std::optional<Payload> redeem(std::string_view ticket, Clock::time_point now) {
    std::size_t found = entries_.size();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (same_ticket(entries_[i].ticket, ticket))
        found = i;
    }
    if (found == entries_.size())
      return std::nullopt;
    Entry entry = std::move(entries_[found]);
    entries_.erase(entries_.begin() + std::ptrdiff_t(found));
    if (entry.expires <= now)
      return std::nullopt;
    return std::move(entry.payload);
  }

  // Removes the expired tickets and gives their payloads back.
  std::vector<Payload> expire(Clock::time_point now) {
    std::vector<Payload> out;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->expires <= now) {
        out.push_back(std::move(it->payload));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  // Removes every ticket whose payload matches, giving the payloads back.
  template <class Match> std::vector<Payload> remove_if(Match match) {
    std::vector<Payload> out;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (match(it->payload)) {
        out.push_back(std::move(it->payload));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  std::size_t size() const { return entries_.size(); }
  std::size_t room() const { return capacity_ - entries_.size(); }

  // Visits every payload held (to total their sizes).
  template <class Visit> void for_each(Visit visit) const {
    for (const auto &entry : entries_)
      visit(entry.payload);
  }

private:
  struct Entry {
    std::string ticket;
    Clock::time_point expires;
    Payload payload;
  };
  std::size_t capacity_;
  Clock::duration lifetime_;
  std::vector<Entry> entries_;
};

} // namespace fernwick::platform::gtk
