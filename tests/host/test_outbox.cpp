// The bridge's store-and-forward queue: what waits, what is in flight, what
// an acknowledgement removes, what a run's end puts back and what a full
// queue drops.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "outbox.h"

namespace {

using host::Outbox;
using host::QueuedMessage;

// Drives Outbox on its own, without broker or folder, and tells messages apart by sequence number.
// accept puts a message in the waiting queue and take moves it into the in-flight window; from
// there acknowledged or refused removes it, while unsent or run_ended puts it back in front. The
// first constructor argument bounds what waits, the second what is in flight. accept and run_ended
// return the messages they had to drop.
QueuedMessage message(std::uint64_t seq) { return QueuedMessage{seq, "m" + std::to_string(seq), false}; }

std::vector<std::uint64_t> seqs(const std::vector<QueuedMessage> &messages) {
  std::vector<std::uint64_t> out;
  for (const auto &m : messages) out.push_back(m.seq);
  return out;
}

// Takes everything the window allows; the sequence numbers taken.
std::vector<std::uint64_t> take_all(Outbox &box) {
  // take gives nothing when the window is full or when nothing waits, so a short result can mean
  // either.
  std::vector<std::uint64_t> out;
  while (auto m = box.take()) out.push_back(m->seq);
  return out;
}

TEST(GatewayHostOutbox, AFullQueueDropsItsOldestWaitingMessages) {
  struct Row {
    std::size_t capacity;
    int accepted;
    std::vector<std::uint64_t> dropped;
    std::size_t waiting;
  };
  const Row rows[] = {
      {3, 3, {}, 3}, {3, 4, {1}, 3}, {3, 6, {1, 2, 3}, 3}, {1, 3, {1, 2}, 1}, {1000, 10, {}, 10},
  };
  for (const Row &row : rows) {
    // Nothing is taken here, so the window of 16 plays no part and the capacity alone decides:
    // with 3 places and 6 accepted, 1, 2 and 3 are dropped.
    Outbox box(row.capacity, 16);
    std::vector<QueuedMessage> dropped;
    for (int i = 1; i <= row.accepted; ++i)
      for (auto &d : box.accept(message(static_cast<std::uint64_t>(i)))) dropped.push_back(d);
    EXPECT_EQ(seqs(dropped), row.dropped) << "capacity " << row.capacity << ", " << row.accepted << " accepted";
    EXPECT_EQ(box.waiting(), row.waiting);
  }
}

TEST(GatewayHostOutbox, TheWindowBoundsWhatIsInFlightAndAcknowledgementsGoInOrder) {
  Outbox box(100, 3);
  for (std::uint64_t i = 1; i <= 5; ++i) box.accept(message(i));
  EXPECT_EQ(take_all(box), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_FALSE(box.can_take());
  // acknowledged names no message: it retires the one longest in flight. That frees one place in
  // the window, which is why exactly one more, 4, can be taken next.
  EXPECT_EQ(box.acknowledged()->seq, 1u);
  EXPECT_TRUE(box.can_take());
  EXPECT_EQ(take_all(box), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(box.acknowledged()->seq, 2u);
  EXPECT_EQ(box.acknowledged()->seq, 3u);
  EXPECT_EQ(box.acknowledged()->seq, 4u);
  EXPECT_FALSE(box.acknowledged());  // an acknowledgement with nothing in flight changes nothing
  EXPECT_EQ(take_all(box), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(box.acknowledged()->seq, 5u);
  EXPECT_EQ(box.waiting() + box.in_flight(), 0u);
}

TEST(GatewayHostOutbox, WhatIsInFlightAtTheEndOfARunIsSentFirstInTheNext) {
  Outbox box(100, 4);
  for (std::uint64_t i = 1; i <= 6; ++i) box.accept(message(i));
  take_all(box);                  // 1..4 in flight
  box.acknowledged();             // 1 arrived
  EXPECT_TRUE(box.run_ended().empty());
  EXPECT_EQ(box.in_flight(), 0u);
  // 2, 3 and 4 went back ahead of 5 and 6, which had never been taken.
  EXPECT_EQ(box.waiting(), 5u);
  auto next = box.take();
  EXPECT_EQ(next->seq, 2u);
  EXPECT_TRUE(next->resent);
  // 2 already holds one of the four places, so only three more come out and 6 keeps waiting.
  EXPECT_EQ(take_all(box), (std::vector<std::uint64_t>{3, 4, 5}));
  box.run_ended();
  EXPECT_EQ(take_all(box), (std::vector<std::uint64_t>{2, 3, 4, 5}));
}

TEST(GatewayHostOutbox, PuttingBackWhatWasInFlightDropsTheOldestWhenItNoLongerFits) {
  Outbox box(3, 2);
  for (std::uint64_t i = 1; i <= 3; ++i) box.accept(message(i));
  take_all(box);  // 1, 2 in flight; 3 waits
  box.accept(message(4));
  box.accept(message(5));  // 3, 4, 5 wait
  // Messages in flight do not count against the capacity, so 3, 4 and 5 fill the queue while 1 and
  // 2 are out. Putting those back makes five for three places, and the oldest go.
  EXPECT_EQ(seqs(box.run_ended()), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(take_all(box), (std::vector<std::uint64_t>{3, 4}));
}

TEST(GatewayHostOutbox, AnUnsentMessageWaitsAgainInFrontAndARefusedOneLeaves) {
  Outbox box(10, 4);
  for (std::uint64_t i = 1; i <= 3; ++i) box.accept(message(i));
  auto first = box.take();
  // Frees the window place and puts 1 back in front, so the next take gives 1 again and not 2.
  box.unsent(first->seq);
  EXPECT_EQ(box.in_flight(), 0u);
  EXPECT_EQ(box.take()->seq, 1u);
  auto second = box.take();
  // Unlike unsent, refused takes the message out for good and hands it to the caller.
  auto gone = box.refused(second->seq);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->seq, 2u);
  EXPECT_EQ(box.in_flight(), 1u);
  EXPECT_EQ(take_all(box), (std::vector<std::uint64_t>{3}));
  // Once the run's end has put a message back, a late "unsent" for it
  // changes nothing.
  box.run_ended();
  // Neither 3 nor 1 is in flight any more. Queuing them again regardless would make four waiting
  // instead of two, and each would be sent twice.
  box.unsent(3);
  box.unsent(1);
  // refused too looks only at what is in flight: 3 is waiting, so it stays in the queue.
  EXPECT_FALSE(box.refused(3));
  EXPECT_EQ(box.waiting(), 2u);
  EXPECT_EQ(take_all(box), (std::vector<std::uint64_t>{1, 3}));
}

// data_publish answered 4: the message waits again, in front, and a ghost
// keeps its place in flight; the acknowledgement that reaches the ghost
// removes nothing.
TEST(GatewayHostOutbox, AnUnconfirmedMessageWaitsAgainAndItsGhostTakesAnAcknowledgementWithoutCreditingAnyone) {
  Outbox box(10, 4);
  for (std::uint64_t i = 1; i <= 3; ++i) box.accept(message(i));
  EXPECT_EQ(take_all(box), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_FALSE(box.not_confirmed(2));  // only the newest in flight can be answered
  EXPECT_TRUE(box.not_confirmed(3));
  EXPECT_EQ(box.in_flight(), 2u);
  EXPECT_EQ(box.ghosts(), 1u);
  EXPECT_EQ(box.waiting(), 1u);
  auto again = box.take();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seq, 3u);
  EXPECT_EQ(again->payload, "m3");
  EXPECT_TRUE(again->resent);
  EXPECT_EQ(box.acknowledged()->seq, 1u);
  EXPECT_EQ(box.acknowledged()->seq, 2u);
  EXPECT_FALSE(box.acknowledged());  // the ghost: nobody is credited
  EXPECT_EQ(box.ghosts(), 0u);
  EXPECT_EQ(box.acknowledged()->seq, 3u);
  EXPECT_EQ(box.waiting() + box.in_flight() + box.ghosts(), 0u);
}

TEST(GatewayHostOutbox, ARefusalThatLibmosquittoMayHaveQueuedLeavesAGhostAndTheRunsEndRemovesGhosts) {
  Outbox box(10, 4);
  for (std::uint64_t i = 1; i <= 4; ++i) box.accept(message(i));
  box.take();
  auto gone = box.refused(box.take()->seq, true);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->seq, 2u);
  EXPECT_EQ(box.ghosts(), 1u);
  gone = box.refused(box.take()->seq);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->seq, 3u);
  EXPECT_EQ(box.ghosts(), 1u);
  box.take();
  ASSERT_TRUE(box.not_confirmed(4));
  EXPECT_EQ(box.ghosts(), 2u);
  EXPECT_EQ(box.in_flight(), 1u);
  // No acknowledgement of the run can come any more: the ghosts go, the
  // messages wait in their order (message 4 already waits).
  EXPECT_TRUE(box.run_ended().empty());
  EXPECT_EQ(box.ghosts(), 0u);
  EXPECT_FALSE(box.not_confirmed(4));
  EXPECT_EQ(take_all(box), (std::vector<std::uint64_t>{1, 4}));
  EXPECT_EQ(box.acknowledged()->seq, 1u);
}

// A ghost that no acknowledgement reaches leaves one entry more in flight
// than libmosquitto holds, until the run ends. Counted against the window,
// enough of them would stop sending for good while the link is healthy.
TEST(GatewayHostOutbox, GhostsThatNoAcknowledgementReachesDoNotStopTheSending) {
  struct Row {
    std::size_t window;
    int refusals;  // by the library, without libmosquitto
  };
  const Row rows[] = {{1, 1}, {2, 3}, {4, 4}, {4, 9}};
  for (const Row &row : rows) {
    Outbox box(1000, row.window);
    std::uint64_t next = 1;
    std::size_t held = 0;  // what libmosquitto holds
    for (int i = 0; i < row.refusals; ++i) {
      box.accept(message(next++));
      ASSERT_TRUE(box.not_confirmed(box.take()->seq));
      // The message waits again and goes out at once.
      ASSERT_TRUE(box.take());
      ++held;
      while (held > 0) {
        box.acknowledged();
        --held;
      }
    }
    for (int i = 0; i < 50; ++i) box.accept(message(next++));
    std::size_t sent = 0;
    while (box.waiting() > 0) {
      auto m = box.take();
      ASSERT_TRUE(m) << "window " << row.window << ", " << row.refusals << " refusals: sending stopped with "
                     << box.in_flight() << " in flight, none held by libmosquitto";
      ++sent;
      box.acknowledged();  // the broker acknowledges each one
    }
    EXPECT_EQ(sent, 50u);
  }
}

// A model of the client (the QoS 1 messages libmosquitto holds, whether each
// is on the wire) and of the broker (which acknowledges, in order, what is
// on the wire) under seeded random scripts of answers, losses, reconnects
// and runs' ends: no message the outbox gives as acknowledged has not been
// acknowledged, and after a healthy last run every message has arrived.
TEST(GatewayHostOutbox, NoMessageLeavesBeforeItsAcknowledgementWhateverTheAnswers) {
  for (unsigned seed = 1; seed <= 400; ++seed) {
    std::mt19937 random(seed);
    Outbox box(1000, 4);
    struct Held {
      std::uint64_t seq;
      bool on_wire;
    };
    std::deque<Held> held;
    std::set<std::uint64_t> arrived, refused;
    std::uint64_t next = 1, delivered = 0;
    bool socket = true, session = true;
    auto ack = [&] {
      auto it = held.begin();
      while (it != held.end() && !it->on_wire) ++it;
      if (it == held.end()) return false;
      arrived.insert(it->seq);
      held.erase(it);
      if (auto m = box.acknowledged()) {
        EXPECT_TRUE(arrived.count(m->seq)) << "seed " << seed << ": message " << m->seq << " left before it arrived";
        ++delivered;
      }
      return true;
    };
    auto publish = [&](bool healthy) {
      auto m = box.take();
      if (!m) return;
      if (!session) {
        EXPECT_TRUE(box.not_confirmed(m->seq));  // the library's gate: nothing queued
      } else if (!socket) {
        held.push_back({m->seq, false});  // libmosquitto queues it, answers 4
        EXPECT_TRUE(box.not_confirmed(m->seq));
      } else if (!healthy && random() % 8 == 0) {
        held.push_back({m->seq, false});  // queued, its first write failed
        EXPECT_TRUE(box.refused(m->seq, true));
        refused.insert(m->seq);
      } else {
        held.push_back({m->seq, true});
      }
    };
    for (int step = 0; step < 300; ++step) {
      switch (random() % 10) {
        case 0: case 1: box.accept(message(next++)); break;
        case 2: case 3: case 4: publish(false); break;
        case 5: case 6: ack(); break;
        case 7:  // libmosquitto's socket closes
          socket = false;
          for (Held &h : held) h.on_wire = false;
          break;
        case 8:  // a reconnect's CONNECT, or its CONNACK
          if (session && !socket) {
            session = false;
          } else {
            socket = session = true;
            for (Held &h : held) h.on_wire = true;
          }
          break;
        case 9:
          if (random() % 4 == 0) {
            held.clear();
            box.run_ended();
            socket = session = true;
          }
          break;
      }
      ASSERT_EQ(next - 1, box.waiting() + box.in_flight() + delivered + refused.size()) << "seed " << seed;
    }
    held.clear();
    box.run_ended();
    socket = session = true;
    for (int round = 0; box.waiting() > 0 || !held.empty(); ++round) {
      ASSERT_LT(round, 100000) << "seed " << seed << ": sending stopped";
      publish(true);
      ack();
    }
    EXPECT_EQ(box.in_flight(), 0u) << "seed " << seed;
    for (std::uint64_t seq = 1; seq < next; ++seq) {
      if (!refused.count(seq)) {
        EXPECT_TRUE(arrived.count(seq)) << "seed " << seed << ": message " << seq << " lost";
      }
    }
  }
}

}  // namespace
