// The client's address in the access log: full, truncated or none, and the
// record each form makes.
#include "counter/logaddress.h"

#include <string>

#include <gtest/gtest.h>

#include "classlib/datetime.h"
#include "counter/accesslog.h"
#include "web/webrequest.h"

namespace tolvexap {
namespace {

// The match is exact: other case, a blank on either side or a shortened word gives an empty
// optional, not some default form. "0" fails too, so a form can't be given by number.
TEST(LogAddressForm, ParsesTheThreeNamesOnly) {
  EXPECT_EQ(ParseLogAddressForm("full"), TLogAddressForm::kFull);
  EXPECT_EQ(ParseLogAddressForm("truncated"), TLogAddressForm::kTruncated);
  EXPECT_EQ(ParseLogAddressForm("none"), TLogAddressForm::kNone);
  for (const char* bad : {"", "Full", "truncate", "none ", " none", "0", "anon"}) {
    EXPECT_FALSE(ParseLogAddressForm(bad).has_value()) << bad;
  }
}

// Each address runs through all three forms, so full is also shown to pass unparsable text
// unchanged and none to write "-" even for an empty address. Truncation clears the last 8 bits of
// an IPv4 address and all but the first 48 of an IPv6 one; an IPv4-mapped address is cut as IPv4.
// Empty text stays empty, while text that is no address becomes "-".
TEST(LoggedAddress, TruncatedKeepsTheNetworkInCanonicalText) {
  struct Case {
    const char* address;
    const char* truncated;
  };
  const Case cases[] = {
      {"192.168.17.201", "192.168.17.0"},
      {"10.0.0.1", "10.0.0.0"},
      {"255.255.255.255", "255.255.255.0"},
      {"2001:db8:85a3:8d3:1319:8a2e:370:7348", "2001:db8:85a3::"},
      {"2001:0DB8:0000:0001::1", "2001:db8::"},          // upper case, leading zeros
      {"2001:db8:1:ffff:ffff:ffff:ffff:ffff", "2001:db8:1::"},
      {"::1", "::"},
      {"fe80::1%eth0", "fe80::"},                         // the zone goes
      {"::ffff:192.0.2.77", "::ffff:192.0.2.0"},          // an IPv4 client of a dual-stack socket
      {"", ""},
      {"localhost", "-"},
      {"192.168.1", "-"},
      {"1.2.3.4.5", "-"},
      {"2001:db8::1::2", "-"},
      {"[::1]", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(LoggedAddress(c.address, TLogAddressForm::kTruncated), c.truncated);
    EXPECT_EQ(LoggedAddress(c.address, TLogAddressForm::kFull), c.address);
    EXPECT_EQ(LoggedAddress(c.address, TLogAddressForm::kNone), "-");
  }
}

// The form in force for the test's body, then full again.
class LogAddressRecord : public ::testing::Test {
 protected:
  // The form outlives the call that set it, so without this reset a test ending in kTruncated
  // would pass it on to later tests in the process.
  void TearDown() override { SetLogAddressForm(TLogAddressForm::kFull); }

  // The form must be set before the record is made, because FormatAccessLogRecord isn't handed
  // one.
  static std::string Record(TLogAddressForm form, const std::string& ip, const std::string& host) {
    SetLogAddressForm(form);
    TRequestFields fields;
    fields.remote_addr = ip;
    fields.remote_host = host;
    fields.user_agent = "agent";
    return FormatAccessLogRecord(TDateTime{2026, 12, 19, 8, 1, 2}, TWebRequest(std::move(fields)), 7, "000000003");
  }
};

TEST_F(LogAddressRecord, EachFormWritesItsIpLineAndOnlyFullTheHost) {
  EXPECT_EQ(Record(TLogAddressForm::kFull, "203.0.113.9", "client.example"),
            "2026/12/19 08:01:02 7/000000003\nIP = 203.0.113.9\nHOST = client.example\nAGENT = agent\n\n");
  EXPECT_EQ(Record(TLogAddressForm::kTruncated, "203.0.113.9", "client.example"),
            "2026/12/19 08:01:02 7/000000003\nIP = 203.0.113.0\nAGENT = agent\n\n");
  EXPECT_EQ(Record(TLogAddressForm::kNone, "203.0.113.9", "client.example"),
            "2026/12/19 08:01:02 7/000000003\nIP = -\nAGENT = agent\n\n");
  // The parts a remote store finishes follow the same form.
  SetLogAddressForm(TLogAddressForm::kTruncated);
  TRequestFields fields;
  fields.remote_addr = "2001:db8:aa:bb::1";
  fields.remote_host = "client.example";
  const TAccessLogParts parts = AccessLogRecordParts(TDateTime{2026, 12, 19, 8, 1, 2}, TWebRequest(fields), 7);
  // The count would stand before the tail's first newline. The fourth group, bb, is cut, and with
  // no user agent set there is no AGENT line.
  EXPECT_EQ(parts.tail, "\nIP = 2001:db8:aa::\n\n");
}

}  // namespace
}  // namespace tolvexap
