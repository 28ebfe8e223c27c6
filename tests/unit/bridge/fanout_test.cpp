// The listener list and its fan-out: what a walk visits while its calls stop, add and
// abandon listeners.
#include "host.hpp"

#include <string>

namespace {

struct item {
  sdkb::ListenerLink link;
  char name;
};

std::string walk(
    sdkb::ListenerList &list, bool all, const std::function<void(item *)> &during = [](item *) {}) {
  std::string seen;
  auto visit = [&](sdkb::ListenerLink *l) {
    auto *it = reinterpret_cast<item *>(l);
    seen += it->name;
    during(it);
  };
  if (all)
    list.fan_out_all(visit);
  else
    list.fan_out(visit);
  return seen;
}

TEST(FanOut, VisitsInStartOrderAndFollowsChangesMadeByTheCalls) {
  item a{{}, 'a'}, b{{}, 'b'}, c{{}, 'c'}, d{{}, 'd'}, e{{}, 'e'};
  sdkb::ListenerList list{};
  for (item *it : {&a, &b, &c}) list.add(&it->link);
  EXPECT_EQ(walk(list, false), "abc");

  // a stops b (its successor) and itself; c is still visited.
  EXPECT_EQ(walk(list, false,
                 [&](item *it) {
                   if (it == &a) {
                     list.remove(&b.link);
                     list.remove(&a.link);
                   }
                 }),
            "ac");
  EXPECT_EQ(walk(list, false), "c");

  // A listener started during a walk: fan_out leaves it, fan_out_all visits it last, also
  // when the walk had already reached the end of the list.
  EXPECT_EQ(walk(list, false,
                 [&](item *it) {
                   if (it == &c) list.add(&d.link);
                 }),
            "c");
  EXPECT_EQ(walk(list, true,
                 [&](item *it) {
                   if (it == &d) list.add(&e.link);
                 }),
            "cde");

  // A nested walk over the same list, and one that abandons it.
  EXPECT_EQ(walk(list, false,
                 [&](item *it) {
                   if (it == &c) {
                     EXPECT_EQ(walk(list, false), "cde");
                   }
                   if (it == &d) list.abandon();
                 }),
            "cd");
  EXPECT_EQ(list.count, 3);
  for (item *it : {&c, &d, &e}) list.remove(&it->link);
  EXPECT_TRUE(list.empty());
  list.remove(&c.link);  // a second remove does nothing
  EXPECT_EQ(list.count, 0);
}

}  // namespace
