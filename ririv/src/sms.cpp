// Short messages of the simulated modem. qm_sms_send decodes the SMS-SUBMIT it is given and
// keeps it in an outbox; one addressed to the modem's own number comes back a moment later
// as an SMS-DELIVER through the receive callbacks, from the SDK's event thread.
#include "net_state.hpp"
#include "store.hpp"
#include "time_state.hpp"
#include "wwan_state.hpp"

#include <ctime>

namespace sim {
namespace {

Registry<qm_sms_new_sms_cb> &sms_cbs() {
  static Registry<qm_sms_new_sms_cb> &r = *new Registry<qm_sms_new_sms_cb>;
  return r;
}

struct Submit {
  uint8_t first;  // first octet
  std::string destination;
  uint8_t pid, dcs, udl;
  std::string ud;  // the user data as it stands, header included
};

// Whether the user data length counts septets (3GPP TS 23.038, clause 4).
bool counts_septets(uint8_t dcs) {
  if ((dcs & 0x80) == 0) {
    if (dcs & 0x20) return false;  // compressed
    int alphabet = (dcs >> 2) & 3;
    return alphabet == 0 || alphabet == 3;  // a reserved alphabet reads as the default one
  }
  if ((dcs & 0xF0) == 0xF0) return (dcs & 0x04) == 0;
  return (dcs & 0xF0) == 0xC0 || (dcs & 0xF0) == 0xD0;
}

// The SMS-SUBMIT of a PDU-mode PDU (service centre field first); false when malformed or
// when its lengths disagree with the byte count.
bool parse_submit(const uint8_t *p, size_t n, Submit &out) {
  size_t i = 0;
  auto need = [&](size_t k) { return n - i >= k; };
  if (!need(1)) return false;
  size_t sca = p[i++];
  if (sca > 11 || !need(sca)) return false;
  i += sca;
  if (!need(2)) return false;
  out.first = p[i++];
  if ((out.first & 3) != 1) return false;
  i++;  // message reference
  if (!need(2)) return false;
  size_t digits = p[i++];
  uint8_t toa = p[i++];
  size_t octets = (digits + 1) / 2;
  if (digits > 20 || !need(octets)) return false;
  out.destination.clear();
  if ((toa & 0x70) == 0x50) {
    out.destination = "?";  // alphanumeric: never the modem's own number
  } else {
    if ((toa & 0x70) == 0x10) out.destination = "+";
    static const char bcd[] = "0123456789*#abc";
    for (size_t d = 0; d < digits; d++) {
      uint8_t b = p[i + d / 2];
      int v = d % 2 ? b >> 4 : b & 15;
      if (v == 15) return false;
      out.destination += bcd[v];
    }
  }
  i += octets;
  if (!need(2)) return false;
  out.pid = p[i++];
  out.dcs = p[i++];
  switch ((out.first >> 3) & 3) {
    case 0: break;
    case 2:
      if (!need(1)) return false;
      i += 1;
      break;
    default:
      if (!need(7)) return false;
      i += 7;
      break;
  }
  if (!need(1)) return false;
  out.udl = p[i++];
  bool septets = counts_septets(out.dcs);
  if (out.udl > (septets ? 160 : 140)) return false;
  size_t ud = septets ? (out.udl * 7u + 7) / 8 : out.udl;
  if (n - i != ud) return false;
  out.ud.assign(reinterpret_cast<const char *>(p + i), ud);
  return true;
}

// An address field: digit count (or octet count for the service centre), type, BCD.
void put_address(std::string &out, std::string_view number, bool service_centre) {
  bool intl = !number.empty() && number[0] == '+';
  if (intl) number.remove_prefix(1);
  size_t octets = (number.size() + 1) / 2;
  out += static_cast<char>(service_centre ? octets + 1 : number.size());
  out += static_cast<char>(intl ? 0x91 : 0x81);
  for (size_t d = 0; d < number.size(); d += 2) {
    int lo = number[d] - '0';
    int hi = d + 1 < number.size() ? number[d + 1] - '0' : 15;
    out += static_cast<char>((hi << 4) | (lo & 15));
  }
}

char semi_octets(int v) { return static_cast<char>(((v % 10) << 4) | (v / 10 % 10)); }

std::string make_deliver(const Submit &m, std::string_view smsc, std::string_view sender) {
  std::string d;
  if (smsc.empty())
    d += '\0';
  else
    put_address(d, smsc, true);
  d += static_cast<char>(0x04 | (m.first & 0x40));  // no more messages waiting; header flag kept
  put_address(d, sender, false);
  d += static_cast<char>(m.pid);
  d += static_cast<char>(m.dcs);
  // The service centre's stamp: the simulated system time, as the NMEA fixes have it.
  int64_t ns = clock_now(QM_CLOCK_SYSTEM);
  struct tm t;
  utc_from_unix(ns / 1000000000 - (ns % 1000000000 < 0), &t);
  for (int v : {t.tm_year % 100, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 0})
    d += semi_octets(v);
  d += static_cast<char>(m.udl);
  d += m.ud;
  return d;
}

std::string_view digits_of(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return s;
}

}  // namespace

void report_sms(const std::string &device, const std::string &name, int length, const void *pdu,
                bool null_context) {
  sms_cbs().fire_if(
      [&](auto &e) { return e.sel == device; },
      [&](auto &e) { e.fn(name.c_str(), length, pdu, null_context ? nullptr : e.ctx); });
}

void report_sms_burst(const std::string &device, long n,
                      const std::function<std::string_view(long)> &text) {
  for (long i = 0; i < n; i++) {
    std::string_view t = text(i);
    report_sms(device, device, static_cast<int>(t.size()), t.data());
  }
}

size_t sms_registrations() { return sms_cbs().size(); }

}  // namespace sim

using sim::I;
using sim::S;

extern "C" {

int qm_sms_get_smsc(const char *device, char **smsc) {
  SIM_ENTER(S(device));
  SIM_STORED();
  if (!smsc) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::wwan_state();
  std::lock_guard<std::mutex> g(s.m);
  if (!s.is(device)) return QM_STATUS_INVALID_PARAMETER;
  if (s.modem.smsc.empty()) return QM_STATUS_RESOURCE_UNAVAILABLE;
  *smsc = sim::dup(s.modem.smsc);
  return *smsc ? QM_STATUS_OK : QM_STATUS_ERROR;
}

int qm_sms_set_smsc(const char *device, const char *smsc) {
  SIM_ENTER(S(device), S(smsc));
  if (!smsc) return QM_STATUS_INVALID_PARAMETER;
  // "+" and 1 to 20 digits, as an address field can carry it.
  std::string_view d = sim::digits_of(smsc);
  if (d.empty() || d.size() > 20 || d.find_first_not_of("0123456789") != std::string_view::npos)
    return QM_STATUS_INVALID_PARAMETER;
  SIM_STORED();
  {
    auto &s = sim::wwan_state();
    std::lock_guard<std::mutex> g(s.m);
    if (!s.is(device)) return QM_STATUS_INVALID_PARAMETER;
    s.modem.smsc = smsc;
  }
  return sim::persist("wwan");
}

int qm_sms_send(const char *device, uint16_t length, const void *pdu) {
  SIM_ENTER(S(device), I(length), pdu ? sim::Bytes(pdu, length) : sim::Value{});
  sim::call_latency();
  sim::Submit m;
  if (!pdu || !sim::parse_submit(static_cast<const uint8_t *>(pdu), length, m))
    return QM_STATUS_INVALID_PARAMETER;
  std::string deliver, dev;
  {
    auto &s = sim::wwan_state();
    std::lock_guard<std::mutex> g(s.m);
    if (!s.is(device)) return QM_STATUS_INVALID_PARAMETER;
    if (!s.modem.up) return QM_STATUS_RESOURCE_BUSY;
    const sim::SimProfile *own = s.sim();
    if (!own || !(sim::attached_state(s.modem.reg))) return QM_STATUS_RESOURCE_UNAVAILABLE;
    sim::SentSms sent{device, std::string(static_cast<const char *>(pdu), length), m.destination};
    sent.looped_back = sim::digits_of(m.destination) == sim::digits_of(own->phone);
    if (sent.looped_back) deliver = sim::make_deliver(m, s.modem.smsc, own->phone);
    dev = device;
    // The outbox is for tests and demos: a long-running application must not grow it
    // without end.
    if (s.outbox.size() >= sim::outbox_max) s.outbox.erase(s.outbox.begin());
    s.outbox.push_back(std::move(sent));
  }
  if (!deliver.empty())
    sim::post([dev, deliver] {
      sim::report_sms(dev, dev, static_cast<int>(deliver.size()), deliver.data());
    });
  return QM_STATUS_OK;
}

int qm_sms_register_new_sms(const char *device, qm_sms_new_sms_cb cb, void *context) {
  SIM_ENTER(S(device));
  if (!cb) return QM_STATUS_INVALID_PARAMETER;
  {
    auto &s = sim::wwan_state();
    std::lock_guard<std::mutex> g(s.m);
    if (!s.is(device)) return QM_STATUS_INVALID_PARAMETER;
  }
  return sim::sms_cbs().add(cb, context, device);
}

int qm_sms_deregister_new_sms(const char *device, qm_sms_new_sms_cb cb, void *context) {
  SIM_ENTER(S(device));
  if (!device) return QM_STATUS_INVALID_PARAMETER;
  return sim::sms_cbs().remove(cb, context, device);
}
}
