// The simulated modem's checks of what it is given: packet-data settings, SMS-SUBMIT PDUs,
// and registrations named by device, callback and context together.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "wwan_state.hpp"

namespace {

// Takes ints because braces would refuse to narrow 0x91 to a signed char. Zero bytes are kept, as
// the string grows byte by byte.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

struct Heard {
  std::mutex m;
  std::vector<std::string> pdus;
  std::vector<std::string> names;
};

// A PDU can hold zero bytes, so it is copied by length; the copy also lets the test read it after
// the callback has returned.
void on_sms(const char *device, int length, const void *pdu, void *context) {
  auto *h = static_cast<Heard *>(context);
  std::lock_guard<std::mutex> g(h->m);
  h->names.emplace_back(device);
  h->pdus.emplace_back(static_cast<const char *>(pdu), static_cast<size_t>(length));
}

// Counts into a plain int: the test reads it only after run_on_sdk_thread has returned.
void on_reg(const char *, const qm_wwan_reg_state *, void *context) {
  ++*static_cast<int *>(context);
}

TEST(Apn, RefusesUnterminatedFieldsAndUnknownAuth) {
  ririv_sim_reset();
  qm_wwan_network_settings s{};
  // Copies the eight letters without a terminator; the zeroed record supplies it.
  memcpy(s.apn, "internet", 8);
  s.auth = QM_WWAN_AUTH_AUTO;
  EXPECT_EQ(qm_wwan_set_network_settings("wwan0", &s), QM_STATUS_OK);
  qm_wwan_network_settings bad = s;
  memset(bad.apn, 'a', sizeof bad.apn);  // runs into usr
  EXPECT_EQ(qm_wwan_set_network_settings("wwan0", &bad), QM_STATUS_INVALID_PARAMETER);
  bad = s;
  memset(bad.pwd, 'p', sizeof bad.pwd);
  EXPECT_EQ(qm_wwan_set_network_settings("wwan0", &bad), QM_STATUS_INVALID_PARAMETER);
  for (int auth : {-1, 4}) {
    bad = s;
    bad.auth = auth;
    EXPECT_EQ(qm_wwan_set_network_settings("wwan0", &bad), QM_STATUS_INVALID_PARAMETER);
  }
  // The all-'a' record was refused, so the name stored before it must still be there.
  qm_wwan_network_settings *back = nullptr;
  ASSERT_EQ(qm_wwan_get_network_settings("wwan0", &back), QM_STATUS_OK);
  EXPECT_STREQ(back->apn, "internet");
  free(back);
}

// "hi" in 7-bit to +46708251358, the modem's own number, with no validity period.
const std::string submit_hi = bytes({0x00, 0x01, 0x00, 0x0B, 0x91, 0x64, 0x07, 0x28, 0x15, 0x53,
                                     0xF8, 0x00, 0x00, 0x02, 0xE8, 0x34});

TEST(Sms, LoopsASubmitToTheOwnNumberBackAsADeliver) {
  ririv_sim_reset();
  Heard heard;
  ASSERT_EQ(qm_sms_register_new_sms("wwan0", on_sms, &heard), QM_STATUS_OK);
  ASSERT_EQ(qm_sms_send("wwan0", static_cast<uint16_t>(submit_hi.size()), submit_hi.data()),
            QM_STATUS_OK);
  // Waits for the delivery. Deregistering first could remove the handler before the message
  // reaches it; after both calls the test reads heard without its mutex.
  sim::drain();
  ASSERT_EQ(qm_sms_deregister_new_sms("wwan0", on_sms, &heard), QM_STATUS_OK);
  ASSERT_EQ(heard.pdus.size(), 1u);
  const std::string &d = heard.pdus[0];
  EXPECT_EQ(heard.names[0], "wwan0");
  // 19 bytes up to the DCS, 7 of time stamp and 3 of user data make 29. The first six time stamp
  // bytes depend on the clock and are not compared.
  ASSERT_EQ(d.size(), 29u);
  // centre +46708990000, first octet (deliver, no more messages), sender, PID, DCS
  EXPECT_EQ(d.substr(0, 19), bytes({0x07, 0x91, 0x64, 0x07, 0x98, 0x09, 0x00, 0xF0, 0x04, 0x0B,
                                    0x91, 0x64, 0x07, 0x28, 0x15, 0x53, 0xF8, 0x00, 0x00}));
  EXPECT_EQ(d[25], 0x00);  // time zone of the UTC time stamp
  // The length 2 counts septets, not bytes. The low bit of 'i' (0x69) fills the top bit above 'h'
  // (0x68), giving 0xE8, and its other six bits give 0x34.
  EXPECT_EQ(d.substr(26), bytes({0x02, 0xE8, 0x34}));
}

TEST(Sms, RefusesMalformedSubmits) {
  ririv_sim_reset();
  Heard heard;
  ASSERT_EQ(qm_sms_register_new_sms("wwan0", on_sms, &heard), QM_STATUS_OK);
  // In submit_hi, 0x0B announces 11 digits, which take six bytes after the type 0x91; the cut at
  // 10 leaves five. 161 septets are one more than the 160 that fit into 140 bytes.
  std::vector<std::string> bad = {
      "",
      submit_hi.substr(0, 10),                    // ends inside the address
      submit_hi + "x",                            // one byte more than the length says
      submit_hi.substr(0, submit_hi.size() - 1),  // one byte less
      bytes({0x00, 0x00, 0x00, 0x0B, 0x91, 0x64, 0x07, 0x28, 0x15, 0x53, 0xF8, 0x00, 0x00, 0x02,
             0xE8, 0x34}),  // a DELIVER, not a SUBMIT
      bytes({0x00, 0x01, 0x00, 0x0B, 0x91, 0x64, 0x07, 0x28, 0x15, 0x53, 0xF8, 0x00, 0x00,
             0xA1}),        // 161 septets
      bytes({0x0C, 0x01}),  // centre field longer than allowed
  };
  for (size_t i = 0; i < bad.size(); i++)
    EXPECT_EQ(qm_sms_send("wwan0", static_cast<uint16_t>(bad[i].size()), bad[i].data()),
              QM_STATUS_INVALID_PARAMETER)
        << "case " << i;
  EXPECT_EQ(qm_sms_send("wwan0", 0, nullptr), QM_STATUS_INVALID_PARAMETER);
  // Lets a wrongly accepted message arrive first, so that the empty lists below prove something.
  sim::drain();
  EXPECT_TRUE(heard.pdus.empty());
  EXPECT_TRUE(sim::wwan_state().outbox.empty());
  qm_sms_deregister_new_sms("wwan0", on_sms, &heard);
}

TEST(Registrations, AreNamedByTheWholeDeviceName) {
  ririv_sim_reset();
  std::string long_name(45, 'r');
  {
    // The inner block ends the lock before the SDK calls below.
    auto &s = sim::wwan_state();
    std::lock_guard<std::mutex> g(s.m);
    s.modem.device = long_name;
  }
  int calls = 0;
  ASSERT_EQ(qm_wwan_register_reg_state_notification(long_name.c_str(), on_reg, &calls), 0);
  // a cut name, another callback or another context names no registration
  EXPECT_EQ(
      qm_wwan_deregister_reg_state_notification(long_name.substr(0, 32).c_str(), on_reg, &calls),
      QM_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(qm_wwan_deregister_reg_state_notification(long_name.c_str(), on_reg, nullptr),
            QM_STATUS_INVALID_PARAMETER);
  // Both refused calls must have left the registration in place.
  EXPECT_EQ(sim::reg_state_registrations(), 1u);
  sim::run_on_sdk_thread([&] { sim::report_reg_state(long_name, qm_wwan_reg_state{}); });
  EXPECT_EQ(calls, 1);
  // Has to succeed before the test returns, since the registration holds the address of the local
  // calls.
  EXPECT_EQ(qm_wwan_deregister_reg_state_notification(long_name.c_str(), on_reg, &calls), 0);
  sim::run_on_sdk_thread([&] { sim::report_reg_state(long_name, qm_wwan_reg_state{}); });
  EXPECT_EQ(calls, 1);
  ririv_sim_reset();
}

}  // namespace
