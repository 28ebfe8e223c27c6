// The event bridges with real threads standing in for the SDK's: latest-value slot, queue in
// a handle (the callback's own elements, detached whole at each wake-up), module-wide queue
// drained whole; what a listener's error finds already released when it reaches the host's
// policy.
#include "host.hpp"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Drives the qm listener and queue templates through small functions that the fixture registers as
// Lua globals. A test creates a listener from Lua, sends to it from another thread, then turns the
// loop on its own thread so that the Lua function runs there. Queue payloads are heap strings
// counted in live, which is atomic because senders raise it while the loop side lowers it. An
// element is released either on delivery or on a drop, and TearDown expects the count back at
// zero. Senders use the globals g_slot, g_queue and shared, so the listener must be created first.
std::atomic<int> live{0};  // payloads allocated and not yet released
int dropped = 0;
int deregistered = 0;

// Joins before returning, so whatever fn sent is already stored when the test turns the loop.
void on_sdk_thread(const std::function<void()> &fn) {
  std::thread t(fn);
  t.join();
}

char *payload(const std::string &s) {
  live++;
  return strdup(s.c_str());
}
void release(char *p) {
  free(p);
  live--;
}

// ---- a slot area ----

struct tslot {
  char name[8];
  int n;
};
using slot_listener = sdkb::SlotListener<tslot>;
constexpr const char *slot_mt = "test_slot.proc";
void *g_slot;  // the SDK's context of the latest slot listener

int push_tslot(lua_State *L, const tslot &s) {
  lua_pushnstring(L, s.name, sizeof s.name);
  lua_pushinteger(L, s.n);
  return 2;
}
void count_deregister(slot_listener *) { deregistered++; }
int slot_gc(lua_State *L) {
  return sdkb::finalise_listener<slot_listener, count_deregister>(L, slot_mt);
}
int slot_stop(lua_State *L) {
  return sdkb::stop_listener<slot_listener, count_deregister>(L, slot_mt);
}
// new_slot(fn [, status]): the status stands for the SDK's answer to the registration.
int new_slot(lua_State *L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  int status = static_cast<int>(luaL_optinteger(L, 2, 0));
  lua_settop(L, 1);
  auto *h = sdkb::new_listener<slot_listener>(L, 1, slot_mt, slot_gc,
                                              sdkb::slot_deliver<tslot, push_tslot>);
  g_slot = sdkb::sdk_context(h);
  return sdkb::listener_result(L, h->bridge, status);
}

// A slot area whose SDK refuses every deregistration (and keeps calling with the context).
constexpr const char *refused_mt = "test_refused.proc";
int refusing_deregister(slot_listener *) {
  deregistered++;
  return 1;
}
int refused_gc(lua_State *L) {
  return sdkb::finalise_listener<slot_listener, refusing_deregister>(L, refused_mt);
}
int new_refused(lua_State *L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  auto *h = sdkb::new_listener<slot_listener>(L, 1, refused_mt, refused_gc,
                                              sdkb::slot_deliver<tslot, push_tslot>);
  g_slot = sdkb::sdk_context(h);
  return sdkb::listener_result(L, h->bridge, 0);
}

// ---- a queue area: the SDK callback's own elements, detached whole at each wake-up ----

struct qitem {
  qitem *next;
  char *text;
};
qitem *new_qitem(const std::string &s) {
  auto *e = static_cast<qitem *>(malloc(sizeof(qitem)));
  e->text = payload(s);
  return e;
}
// What a late callback does with the element the queue refused.
void discard(qitem *e) {
  release(e->text);
  free(e);
}
using queue_listener = sdkb::QueueListener<qitem>;
constexpr const char *queue_mt = "test_queue.proc";
void *g_queue;  // the SDK's context of the latest queue listener

int push_qitem(lua_State *L, qitem *e) {
  lua_pushstring(L, e->text);
  discard(e);
  return 1;
}
void drop_qitem(qitem *e) {
  discard(e);
  dropped++;
}
void queue_deregister(queue_listener *) { deregistered++; }
int queue_gc(lua_State *L) {
  return sdkb::finalise_listener<queue_listener, queue_deregister,
                                 sdkb::queue_listener_drop<qitem, drop_qitem>>(L, queue_mt);
}
int new_queue(lua_State *L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  auto *h = sdkb::new_listener<queue_listener>(L, 1, queue_mt, queue_gc,
                                               sdkb::queue_deliver<qitem, push_qitem, drop_qitem>);
  g_queue = sdkb::sdk_context(h);
  return sdkb::listener_result(L, h->bridge, 0);
}
void queue_send(const std::string &s) {
  qitem *e = new_qitem(s);
  if (!sdkb::queue_listener_push<qitem>(g_queue, e)) drop_qitem(e);
}
// queue_send_now(s): an SDK thread pushes s to the latest queue listener before it returns.
int queue_send_now(lua_State *L) {
  std::string s = luaL_checkstring(L, 1);
  on_sdk_thread([&] { queue_send(s); });
  return 0;
}

// ---- a module-wide queue, drained whole, one listener function ----

struct titem {
  char *text;
};
void drop_titem(titem &v) {
  release(v.text);
  dropped++;
}

sdkb::StaticQueue<titem> shared;
// Reference to the one listener function, set by shared_open and looked up again for each element
// delivered.
int shared_ref = LUA_NOREF;

void deliver_shared(sdkb::Wakeup *w, const titem &v) {
  sdkb::push_ref(w->L, shared_ref);
  lua_pushstring(w->L, v.text);
  release(v.text);
  sdkb::call_lua(w, 1);
}
void shared_cb(uv_async_t *a) { shared.drain(a, deliver_shared); }
void drop_shared(titem &v) { drop_titem(v); }
int shared_open(lua_State *L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  shared_ref = sdkb::ref_function(L, 1);
  lua_pushboolean(L, shared.open(L, shared_cb));
  return 1;
}
int shared_close(lua_State *L) {
  shared.close(drop_shared);
  sdkb::unref(L, shared_ref);
  return 0;
}
void shared_send(const std::string &s) {
  titem v{payload(s)};
  if (!shared.push(v)) drop_titem(v);
}

// ---- a static bridge with a container of its own: a small text buffer ----

struct tbuf {
  char text[64];
  int len;
};
sdkb::StaticBridge<tbuf> textbuf;
int textbuf_ref = LUA_NOREF;
void deliver_textbuf(sdkb::Wakeup *w, sdkb::Core *c) {
  tbuf copy;
  sdkb::StaticBridge<tbuf>::of(c)->take([&](tbuf &b) {
    copy = b;
    b.len = 0;
  });
  sdkb::push_ref(w->L, textbuf_ref);
  lua_pushlstring(w->L, copy.text, copy.len);
  sdkb::call_lua(w, 1);
}
int textbuf_open(lua_State *L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  textbuf_ref = sdkb::ref_function(L, 1);
  lua_pushboolean(L, textbuf.open(L, deliver_textbuf));
  return 1;
}
int textbuf_close(lua_State *L) {
  textbuf.close([](tbuf &b) { b.len = 0; });
  sdkb::unref(L, textbuf_ref);
  return 0;
}
bool textbuf_store(const char *s) {
  return textbuf.store([s](tbuf &b) {
    size_t n = strlen(s);
    if (b.len + n <= sizeof b.text) {
      memcpy(b.text + b.len, s, n);
      b.len += static_cast<int>(n);
    }
  });
}

class Bridges : public ::testing::Test {
 protected:
  void SetUp() override {
    live = 0;
    dropped = deregistered = 0;
    lua_register(h.L, "new_slot", new_slot);
    lua_register(h.L, "slot_stop", slot_stop);
    lua_register(h.L, "new_refused", new_refused);
    lua_register(h.L, "new_queue", new_queue);
    lua_register(h.L, "queue_send_now", queue_send_now);
    lua_register(h.L, "shared_open", shared_open);
    lua_register(h.L, "shared_close", shared_close);
    lua_register(h.L, "textbuf_open", textbuf_open);
    lua_register(h.L, "textbuf_close", textbuf_close);
  }
  void TearDown() override {
    h.run("handle = nil qhandle = nil collectgarbage() collectgarbage()");
    uv_run(luv_loop(h.L), UV_RUN_NOWAIT);
    EXPECT_EQ(live, 0) << "every payload released";
  }
  Host h;
};

TEST_F(Bridges, SlotDeliversOnlyTheLatestOncePerWakeup) {
  h.run("heard = {} ; err, handle = new_slot(function(name, n) heard[#heard+1] = name .. n end)");
  on_sdk_thread([] {
    for (int i = 1; i <= 5; i++)
      sdkb::slot_store<tslot>(g_slot, [&](tslot &s) {
        snprintf(s.name, sizeof s.name, "ev");
        s.n = i;
      });
  });
  uv_run(luv_loop(h.L), UV_RUN_NOWAIT);
  h.run("got = table.concat(heard, ',')");
  EXPECT_EQ(h.global_str("got"), "ev5");
  h.run("slot_stop(handle) slot_stop(handle) handle = nil");
  EXPECT_EQ(deregistered, 1);
}

TEST_F(Bridges, RefusedSlotIsCleanedUpWithoutDeregistering) {
  h.run(
      "a, b, c = new_slot(function() end, 2); a = tostring(a); n = select('#', new_slot(function() "
      "end, 4))");
  EXPECT_EQ(h.global_str("a"), "true");
  EXPECT_EQ(h.global_str("b"), "QM_STATUS_RESOURCE_BUSY");
  EXPECT_EQ(h.global_str("c"), "<nil>");
  EXPECT_EQ(h.global_int("n"), 2);
  h.run("collectgarbage() collectgarbage()");
  EXPECT_EQ(deregistered, 0);
  // The finaliser also refuses a value that is not its handle.
  h.run("getmetatable(select(2, new_slot(function() end))).__gc(io.stdout)");
}

// An SDK callback that was already running when its handle went still holds the context:
// what it stores or pushes is dropped, never written into freed memory or delivered.
TEST_F(Bridges, LateStoreAndPushIntoFinalisedListenersAreDropped) {
  h.run("heard = 0; _, handle = new_slot(function() heard = heard + 1 end)");
  void *slot = g_slot;
  h.run("_, qhandle = new_queue(function() heard = heard + 1 end)");
  void *queue = g_queue;
  h.run("handle = nil qhandle = nil collectgarbage() collectgarbage()");
  EXPECT_EQ(deregistered, 2);
  on_sdk_thread([&] {
    sdkb::slot_store<tslot>(slot, [](tslot &s) { s.n = 1; });
    qitem *e = new_qitem("late");
    EXPECT_FALSE(sdkb::queue_listener_push<qitem>(queue, e));
    discard(e);
  });
  uv_run(luv_loop(h.L), UV_RUN_NOWAIT);
  EXPECT_EQ(h.global_int("heard"), 0);
}

// A Core given back serves the next listener; a callback that still holds the context of
// the listener that went (it started before the deregistration returned) reaches neither.
TEST_F(Bridges, LateStoreAndPushNeverReachTheListenerThatReusesTheCore) {
  h.run("heard = {} ; _, handle = new_slot(function(_, n) heard[#heard+1] = 'old' .. n end)");
  void *old_slot = g_slot;
  h.run("_, qhandle = new_queue(function(s) heard[#heard+1] = 'old ' .. s end)");
  void *old_queue = g_queue;
  h.run("handle = nil qhandle = nil collectgarbage() collectgarbage()");
  h.run("_, handle = new_slot(function(_, n) heard[#heard+1] = 'new' .. n end)");
  h.run("_, qhandle = new_queue(function(s) heard[#heard+1] = 'new ' .. s end)");
  EXPECT_NE(old_slot, g_slot);
  EXPECT_NE(old_queue, g_queue);
  EXPECT_TRUE(sdkb::core_at(old_slot) == sdkb::core_at(g_slot) ||
              sdkb::core_at(old_slot) == sdkb::core_at(g_queue))
      << "the Cores serve again";
  on_sdk_thread([&] {
    sdkb::slot_store<tslot>(old_slot, [](tslot &s) { s.n = 1; });
    qitem *e = new_qitem("late");
    EXPECT_FALSE(sdkb::queue_listener_push<qitem>(old_queue, e));
    discard(e);
    sdkb::slot_store<tslot>(g_slot, [](tslot &s) { s.n = 2; });
    queue_send("now");
  });
  ASSERT_TRUE(h.run_until([&] {
    h.run("n = #heard");
    return h.global_int("n") == 2;
  }));
  uv_run(luv_loop(h.L), UV_RUN_NOWAIT);
  h.run("table.sort(heard) got = table.concat(heard, ',')");
  EXPECT_EQ(h.global_str("got"), "new now,new2");
}

// A listener that goes while its Core waits for the hub: the Core is not reused until the
// hub has passed it, so the wake-up reaches no listener.
TEST_F(Bridges, CoreAwaitingTheHubServesAgainOnlyOnceItPassed) {
  h.run("heard = {} ; _, handle = new_slot(function(_, n) heard[#heard+1] = 'old' .. n end)");
  void *first = g_slot;
  on_sdk_thread([&] { sdkb::slot_store<tslot>(first, [](tslot &s) { s.n = 1; }); });
  h.run("handle = nil collectgarbage() collectgarbage()");
  h.run("_, handle = new_slot(function(_, n) heard[#heard+1] = 'new' .. n end)");
  EXPECT_NE(sdkb::core_at(first), sdkb::core_at(g_slot));
  uv_run(luv_loop(h.L), UV_RUN_NOWAIT);
  h.run("n = #heard");
  EXPECT_EQ(h.global_int("n"), 0);
  h.run("_, handle2 = new_slot(function() end)");
  EXPECT_EQ(sdkb::core_at(first), sdkb::core_at(g_slot)) << "reused once the hub passed it";
  h.run("handle2 = nil");
}

// A listener collected by its own call, and another started by the same call: the delivery
// under way ends with the first and never runs on into the second's queue.
TEST_F(Bridges, DeliveryEndsWithItsListenerWhenItsCallStartsAnother) {
  h.run(R"(
    heard = {}
    err, handle = new_queue(function(s)
      heard[#heard+1] = s
      if s == "2" then
        handle = nil collectgarbage() collectgarbage()
        err, handle = new_queue(function(t) heard[#heard+1] = "second " .. t end)
      end
    end))");
  void *first = g_queue;
  on_sdk_thread([] {
    for (int i = 1; i <= 4; i++) queue_send(std::to_string(i));
  });
  uv_run(luv_loop(h.L), UV_RUN_NOWAIT);
  EXPECT_NE(sdkb::core_at(first), sdkb::core_at(g_queue));
  EXPECT_EQ(dropped, 2);
  on_sdk_thread([] { queue_send("5"); });
  ASSERT_TRUE(h.run_until([&] { return live == 0; }));
  h.run("got = table.concat(heard, ',')");
  EXPECT_EQ(h.global_str("got"), "1,2,second 5");
}

// The SDK may call with the context of a refused deregistration for ever: that slot is
// never reused, and what the SDK still reports with it is dropped.
TEST_F(Bridges, SlotWhoseDeregistrationWasRefusedServesNoOtherListener) {
  h.run("heard = 0 ; _, handle = new_refused(function() heard = heard + 1 end)");
  void *kept = g_slot;
  h.run("handle = nil collectgarbage() collectgarbage()");
  EXPECT_EQ(deregistered, 1);
  h.run("_, handle = new_slot(function() heard = heard + 1 end)");
  EXPECT_NE(sdkb::core_at(kept), sdkb::core_at(g_slot));
  on_sdk_thread([&] { sdkb::slot_store<tslot>(kept, [](tslot &s) { s.n = 1; }); });
  uv_run(luv_loop(h.L), UV_RUN_NOWAIT);
  EXPECT_EQ(h.global_int("heard"), 0);
}

// On a 32-bit target a slot's generations run out after 65 535 listeners: it then rests
// instead of starting again at once, so a token cannot come round while a callback that
// started before may still hold it. (Beyond reach with 2^40 generations.)
TEST_F(Bridges, SlotWhoseGenerationsRanOutRestsBeforeItServesAgain) {
  if (sizeof(uintptr_t) > 4) GTEST_SKIP() << "2^40 generations per slot";
  h.run("_, handle = new_slot(function() end)");
  sdkb::Core *first = sdkb::core_at(g_slot);
  h.run(
      "for i = 1, 65534 do handle = nil collectgarbage() _, handle = new_slot(function() end) end");
  EXPECT_EQ(sdkb::core_at(g_slot), first) << "one slot served all";
  h.run("handle = nil collectgarbage() _, handle = new_slot(function() end)");
  EXPECT_NE(sdkb::core_at(g_slot), first);
}

TEST_F(Bridges, StaticBridgeGathersStoresIntoOneDeliveryAndRefusesOnceClosed) {
  h.run("got = {} ; textbuf_open(function(s) got[#got+1] = s end)");
  on_sdk_thread([] {
    EXPECT_TRUE(textbuf_store("$GP1,"));
    EXPECT_TRUE(textbuf_store("$GP2,"));
  });
  ASSERT_TRUE(h.run_until([&] {
    h.run("n = #got");
    return h.global_int("n") == 1;
  }));
  h.run("first = got[1]");
  EXPECT_EQ(h.global_str("first"), "$GP1,$GP2,");
  h.run("textbuf_close()");
  on_sdk_thread([] { EXPECT_FALSE(textbuf_store("$GP3,")); });
  uv_run(luv_loop(h.L), UV_RUN_NOWAIT);
  h.run("n = #got");
  EXPECT_EQ(h.global_int("n"), 1);
}

TEST_F(Bridges, QueueDeliversEveryElementInOrderFromOneWakeup) {
  h.run("heard = {} ; err, handle = new_queue(function(s) heard[#heard+1] = s end)");
  on_sdk_thread([] {
    for (int i = 1; i <= 5; i++) queue_send(std::to_string(i));
  });
  // One turn must empty the queue, since libuv may merge several async sends into a single
  // callback.
  uv_run(luv_loop(h.L), UV_RUN_NOWAIT);
  h.run("got = table.concat(heard, ',')");
  EXPECT_EQ(h.global_str("got"), "1,2,3,4,5");
}

TEST_F(Bridges, QueueListenerCollectedByItsOwnCallDropsTheRest) {
  // At "2" the handle is collected inside its own delivery. The drain has to notice this and stop:
  // 3, 4 and 5 are dropped, which gives dropped = 3.
  h.run(R"(
    heard = {}
    err, handle = new_queue(function(s)
      heard[#heard+1] = s
      if s == "2" then handle = nil collectgarbage() collectgarbage() end
    end))");
  on_sdk_thread([] {
    for (int i = 1; i <= 5; i++) queue_send(std::to_string(i));
  });
  uv_run(luv_loop(h.L), UV_RUN_NOWAIT);
  h.run("got = table.concat(heard, ',')");
  EXPECT_EQ(h.global_str("got"), "1,2");
  EXPECT_EQ(dropped, 3);
  EXPECT_EQ(deregistered, 1);
}

// What an SDK thread pushes while a batch is being delivered comes in the same wake-up,
// after the batch: the queue stays pending until it is found empty.
TEST_F(Bridges, QueueTakesWhatArrivesDuringItsBatchInTheSameWakeup) {
  h.run(R"(
    heard = {}
    err, handle = new_queue(function(s)
      heard[#heard+1] = s
      if s == "1" then queue_send_now("3") end
    end))");
  on_sdk_thread([] {
    queue_send("1");
    queue_send("2");
  });
  uv_run(luv_loop(h.L), UV_RUN_NOWAIT);
  h.run("got = table.concat(heard, ',')");
  EXPECT_EQ(h.global_str("got"), "1,2,3");
}

// A listener collected by its own call leaves its Core to the pool once the delivery ends:
// the next listener takes it.
TEST_F(Bridges, QueueListenerCollectedByItsOwnCallGivesItsCoreBack) {
  h.run("err, handle = new_queue(function() handle = nil collectgarbage() collectgarbage() end)");
  sdkb::Core *first = sdkb::core_at(g_queue);
  on_sdk_thread([] {
    queue_send("1");
    queue_send("2");
  });
  uv_run(luv_loop(h.L), UV_RUN_NOWAIT);
  EXPECT_EQ(dropped, 1);
  h.run("err, handle = new_queue(function() end)");
  EXPECT_EQ(sdkb::core_at(g_queue), first);
}

TEST_F(Bridges, ListenerErrorFindsItsElementReleasedAndTheBatchGoesOn) {
  int live_then = -1;
  // Captures live at the moment the error reaches the policy, not after the loop turn.
  h.at_error = [&] { live_then = live; };
  h.run(R"(
    heard = {}
    err, handle = new_queue(function(s) heard[#heard+1] = s if s == "1" then error("bad " .. s, 0) end end)
    shared_open(function(s) heard[#heard+1] = "w" .. s if s == "b" then error("bad " .. s, 0) end end))");
  on_sdk_thread([] { queue_send("1"); });
  uv_run(luv_loop(h.L), UV_RUN_NOWAIT);
  ASSERT_EQ(h.errors.size(), 1u);
  EXPECT_EQ(h.errors[0], "bad 1");
  EXPECT_EQ(live_then, 0) << "the element was released before the call";

  on_sdk_thread([] {
    shared_send("a");
    shared_send("b");
    shared_send("c");
  });
  // Reset so that the 0 from the first error cannot be taken for a new reading.
  live_then = -1;
  uv_run(luv_loop(h.L), UV_RUN_NOWAIT);
  ASSERT_EQ(h.errors.size(), 2u);
  EXPECT_EQ(h.errors[1], "bad b");
  // Of three payloads, a and b are released when b fails, so 3 - 2 = 1 remains: c.
  EXPECT_EQ(live_then, 1) << "only the element not yet delivered is still held";
  h.run("got = table.concat(heard, ',')");
  EXPECT_EQ(h.global_str("got"), "1,wa,wb,wc");
  h.run("shared_close()");
}

TEST_F(Bridges, SharedQueueClosedByAListenerDropsTheBatchAndReopens) {
  // During "2" the listener closes the queue, which drops 3 and 4, and opens it again; the old
  // batch must not go on into the new opening.
  h.run(R"(
    heard = {}
    local function listener(s)
      heard[#heard+1] = s
      if s == "2" then shared_close() shared_open(listener) end
    end
    shared_open(listener))");
  on_sdk_thread([] {
    for (int i = 1; i <= 4; i++) shared_send(std::to_string(i));
  });
  uv_run(luv_loop(h.L), UV_RUN_NOWAIT);
  EXPECT_EQ(dropped, 2);
  on_sdk_thread([] { shared_send("5"); });
  ASSERT_TRUE(h.run_until([&] { return live == 0; }));
  uv_run(luv_loop(h.L), UV_RUN_NOWAIT);
  h.run("got = table.concat(heard, ',')");
  EXPECT_EQ(h.global_str("got"), "1,2,5");
  h.run("shared_close()");
  on_sdk_thread([] { shared_send("late"); });  // closed: dropped by the SDK side
  // The two dropped by the close and the late one make 3.
  EXPECT_EQ(dropped, 3);
}

TEST_F(Bridges, ManyProducersLoseNothingAndKeepEachOrder) {
  // The listener expects each producer's numbers to run 0, 1, 2 and so on: a missing last[t]
  // counts as -1, so the first must be 0. A gap, repeat or swap sets bad. Order between producers
  // is not checked.
  h.run(R"lua(
    last, n, bad = {}, 0, nil
    shared_open(function(s)
      local t, i = s:match("(%d+):(%d+)")
      t, i = tonumber(t), tonumber(i)
      if (last[t] or -1) + 1 ~= i then bad = s end
      last[t] = i
      n = n + 1
    end))lua");
  constexpr int threads = 4, each = 20000;
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; t++)
    producers.emplace_back([t] {
      for (int i = 0; i < each; i++) shared_send(std::to_string(t) + ":" + std::to_string(i));
    });
  // The loop drains while producers are still sending, up to 4 * 20000 = 80000 elements.
  ASSERT_TRUE(h.run_until([&] { return h.global_int("n") == threads * each; }));
  for (auto &p : producers) p.join();
  EXPECT_EQ(h.global_str("bad"), "<nil>");
  h.run("shared_close()");
}

}  // namespace
