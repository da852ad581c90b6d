// Store addresses: the forms an operator writes, the refusals, the password
// file, and the text that may be logged.
#include "store/storeaddress.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace tolvexap {
namespace {

using Kind = TStoreAddress::Kind;
using std::chrono::milliseconds;

TEST(StoreAddress, AcceptsEachFormWithItsDefaults) {
  struct Case {
    const char* text;
    Kind kind;
    const char* where;  // directory, host or socket path
    int port;
    const char* user;
    int db;
    const char* prefix;
    int connect_ms;
    int command_ms;
    const char* shown;  // Text()
  };
  const Case cases[] = {
      {"file:", Kind::kFile, "", 6379, "", 0, "tolvexap", 250, 250, "file:"},
      {"file:/var/lib/counts", Kind::kFile, "/var/lib/counts", 6379, "", 0, "tolvexap", 250, 250,
       "file:/var/lib/counts"},
      {"redis://cache.example", Kind::kRedisTcp, "cache.example", 6379, "", 0, "tolvexap", 250, 250,
       "redis://cache.example:6379/0?prefix=tolvexap"},
      {"redis://10.0.0.7:7000/3", Kind::kRedisTcp, "10.0.0.7", 7000, "", 3, "tolvexap", 250, 250,
       "redis://10.0.0.7:7000/3?prefix=tolvexap"},
      {"redis://counter@10.0.0.7:7000/", Kind::kRedisTcp, "10.0.0.7", 7000, "counter", 0, "tolvexap", 250, 250,
       "redis://counter@10.0.0.7:7000/0?prefix=tolvexap"},
      {"redis://[::1]:6380/2?prefix=site-a.b:c_d&connect_timeout=1000&timeout=60000", Kind::kRedisTcp, "::1", 6380,
       "", 2, "site-a.b:c_d", 1000, 60000,
       "redis://[::1]:6380/2?prefix=site-a.b:c_d&connect_timeout=1000&timeout=60000"},
      {"redis://h?timeout=1", Kind::kRedisTcp, "h", 6379, "", 0, "tolvexap", 250, 1,
       "redis://h:6379/0?prefix=tolvexap&timeout=1"},
      {"redis://us%40er@h:1", Kind::kRedisTcp, "h", 1, "us@er", 0, "tolvexap", 250, 250,
       "redis://us%40er@h:1/0?prefix=tolvexap"},
      {"redis+unix:///run/redis/redis.sock", Kind::kRedisUnix, "/run/redis/redis.sock", 6379, "", 0, "tolvexap", 250,
       250, "redis+unix:///run/redis/redis.sock?prefix=tolvexap&db=0"},
      {"redis+unix:///tmp/r.sock?db=5&prefix=p&connect_timeout=9", Kind::kRedisUnix, "/tmp/r.sock", 6379, "", 5, "p",
       9, 250, "redis+unix:///tmp/r.sock?prefix=p&db=5&connect_timeout=9"},
      {"redis+unix://app@/tmp/a%20b.sock", Kind::kRedisUnix, "/tmp/a b.sock", 6379, "app", 0, "tolvexap", 250, 250,
       "redis+unix://app@/tmp/a%20b.sock?prefix=tolvexap&db=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TStoreAddress address = ParseStoreAddress(c.text);
    EXPECT_EQ(address.kind, c.kind);
    EXPECT_EQ(address.IsRedis(), c.kind != Kind::kFile);
    const std::string& where = c.kind == Kind::kFile        ? address.directory
                               : c.kind == Kind::kRedisTcp ? address.host
                                                           : address.socket_path;
    EXPECT_EQ(where, c.where);
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(address.user, c.user);
    EXPECT_EQ(address.db, c.db);
    EXPECT_EQ(address.prefix, c.prefix);
    EXPECT_EQ(address.connect_timeout, milliseconds(c.connect_ms));
    EXPECT_EQ(address.command_timeout, milliseconds(c.command_ms));
    EXPECT_FALSE(address.password.has_value());
    EXPECT_EQ(address.Text(), c.shown);
    // What is printed reads back as the same store.
    EXPECT_EQ(ParseStoreAddress(address.Text()).Text(), c.shown);
  }
}

TEST(StoreAddress, RefusesBadFormsInOneLineWithoutThePassword) {
  struct Case {
    std::string text;
    const char* says;
  };
  const Case cases[] = {
      {"redis://user:s3cret@host", "password"},
      {"redis+unix:///" + std::string(108, 's'), "a socket path of 109 bytes: a unix socket's path has at most 107"},
      {"redis://:s3cret@host:6379/0", "password"},
      {"redis+unix://user:s3cret@/tmp/r.sock", "password"},
      {"redis://host?password=s3cret", "password"},
      {"rediss://host", "unknown scheme \"rediss\""},
      {"http://s3cret@host", "unknown scheme \"http\""},
      {"localhost:6379", "unknown scheme \"localhost\""},
      {"cache.example", "no scheme"},
      {"", "no scheme"},
      {"redis://", "no host"},
      {"redis://:6379", "no host"},
      {"redis://@host", "user name"},
      {"redis://ho st", "host"},
      {"redis://::1", "brackets"},
      {"redis://[::1", "\"]\""},
      {"redis://[::1]x", "after the IPv6"},
      {"redis://host:", "empty port"},
      {"redis://host:0", "port \"0\""},
      {"redis://host:65536", "port \"65536\""},
      {"redis://host:6379x", "port \"6379x\""},
      {"redis://host:-1", "port \"-1\""},
      {"redis://host/x", "database \"x\""},
      {"redis://host/-1", "database \"-1\""},
      {"redis://host/1/2", "database \"1/2\""},
      {"redis://host?db=1", "redis://HOST[:PORT]/DB"},
      {"redis://host?timeout=0", "timeout=\"0\""},
      {"redis://host?timeout=60001", "timeout=\"60001\""},
      {"redis://host?connect_timeout=", "connect_timeout=\"\""},
      {"redis://host?connect_timeout=1.5", "connect_timeout=\"1.5\""},
      {"redis://host?timeout=5&timeout=6", "twice"},
      {"redis://host?prefix=", "prefix \"\""},
      {"redis://host?prefix=a{b}", "prefix \"a{b}\""},
      {"redis://host?prefix=a%20b", "prefix \"a%20b\""},
      {"redis://host?prefix=" + std::string(101, 'p'), "1 to 100 letters"},
      {"redis://host?colour=red", "unknown option \"colour\""},
      {"redis://host?verbose", "without \"=VALUE\""},
      {"redis://host#frag", "fragment"},
      {"redis+unix://", "absolute socket path"},
      {"redis+unix:///", "absolute socket path"},
      {"redis+unix://host/tmp/r.sock", "a host \"host\""},
      {"redis+unix:///tmp/r.sock?db=x", "database \"x\""},
      {"redis+unix:///tmp/r%zz.sock", "absolute socket path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseStoreAddress(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const EStoreAddress& refused) {
      const std::string what = refused.what();
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
      EXPECT_EQ(what.find("s3cret"), std::string::npos) << what;
    }
  }
}

// The longest path a unix socket takes is taken whole.
TEST(StoreAddress, ASocketPathAtTheLimitIsTakenWhole) {
  EXPECT_EQ(ParseStoreAddress("redis+unix:///" + std::string(106, 's')).socket_path, "/" + std::string(106, 's'));
}

TEST(StoreAddress, TextNeverShowsThePassword) {
  TStoreAddress address = ParseStoreAddress("redis://app@10.1.1.1:7001/4?prefix=x");
  address.password = "s3cret";
  EXPECT_EQ(address.Text(), "redis://app@10.1.1.1:7001/4?prefix=x");
  address = ParseStoreAddress("redis+unix:///tmp/r.sock");
  address.password = "s3cret";
  EXPECT_EQ(address.Text().find("s3cret"), std::string::npos);
}

class StorePasswordTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_.File(name), std::ios::binary) << content;
    return dir_.File(name).string();
  }
  std::string Fifo(const std::string& name) const {
    const std::string path = dir_.File(name).string();
    if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path;
    return path;
  }
  testing::TempDataDir dir_;
};

TEST_F(StorePasswordTest, IsTheFirstLineWithoutItsBreak) {
  EXPECT_EQ(ReadStorePassword(Write("a", "pa ss\n")), "pa ss");
  EXPECT_EQ(ReadStorePassword(Write("b", "pass")), "pass");
  EXPECT_EQ(ReadStorePassword(Write("c", "pass\r\n")), "pass");
  EXPECT_EQ(ReadStorePassword(Write("d", std::string("p\0q", 3))), std::string("p\0q", 3));
}

TEST_F(StorePasswordTest, RefusesWhatCannotBeOne) {
  struct Case {
    std::string path;
    const char* says;
  };
  const Case cases[] = {
      {Write("empty", ""), "empty"},
      {Write("newline", "\n"), "empty"},
      {Write("two", "s3cret\nmore\n"), "more than one line"},
      {Write("long", std::string(5000, 'x')), "longer than"},
      {dir_.File("missing").string(), "No such file"},
      {dir_.Path().string(), "Is a directory"},
      {Fifo("fifo"), "not a regular file"},
      {"/dev/zero", "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      ReadStorePassword(c.path);
      ADD_FAILURE() << "accepted";
    } catch (const EStoreAddress& refused) {
      const std::string what = refused.what();
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
      EXPECT_NE(what.find(c.path), std::string::npos) << what;
      EXPECT_EQ(what.find("s3cret"), std::string::npos) << what;
    }
  }
}

// The variables as a test sets them, put back afterwards.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(StorePasswordTest, EnvironmentNamesTheStoreUnlessTheCallerDoes) {
  const std::string env_file = Write("env", "from-env\n");
  const std::string own_file = Write("own", "own\n");
  {
    ScopedEnvironment store("TOLVEXAP_STORE", std::nullopt);
    ScopedEnvironment password("TOLVEXAP_STORE_PASSWORD_FILE", env_file);
    const TStoreAddress address = StoreAddressFrom(std::nullopt, std::nullopt);
    EXPECT_EQ(address.kind, Kind::kFile);
    EXPECT_FALSE(address.password.has_value());  // a file store has none
  }
  {
    ScopedEnvironment store("TOLVEXAP_STORE", "");
    ScopedEnvironment password("TOLVEXAP_STORE_PASSWORD_FILE", std::nullopt);
    EXPECT_EQ(StoreAddressFrom(std::nullopt, std::nullopt).Text(), "file:");
  }
  {
    ScopedEnvironment store("TOLVEXAP_STORE", "redis://h:7000?prefix=env");
    ScopedEnvironment password("TOLVEXAP_STORE_PASSWORD_FILE", env_file);
    const TStoreAddress from_env = StoreAddressFrom(std::nullopt, std::nullopt);
    EXPECT_EQ(from_env.Text(), "redis://h:7000/0?prefix=env");
    EXPECT_EQ(from_env.password, "from-env");
    const TStoreAddress own = StoreAddressFrom(std::string("redis+unix:///tmp/s?prefix=own"), own_file);
    EXPECT_EQ(own.Text(), "redis+unix:///tmp/s?prefix=own&db=0");
    EXPECT_EQ(own.password, "own");
    EXPECT_THROW(StoreAddressFrom(std::nullopt, dir_.File("missing").string()), EStoreAddress);
  }
  {
    ScopedEnvironment store("TOLVEXAP_STORE", "redis://user:pw@h");
    ScopedEnvironment password("TOLVEXAP_STORE_PASSWORD_FILE", std::nullopt);
    EXPECT_THROW(StoreAddressFrom(std::nullopt, std::nullopt), EStoreAddress);
    EXPECT_EQ(StoreAddressFrom(std::string("file:/d"), std::nullopt).Text(), "file:/d");
  }
}

// What a store sends back may echo the password: it never reaches a line
// of the log, as sent, as the log shows control bytes, or cut short.
TEST(StoreAddress, AStoresTextIsShownWithoutThePassword) {
  struct Case {
    std::string password;
    std::string text;
    std::string shown;
  };
  const std::string long_password = std::string(20, 'p') + "q";
  const Case cases[] = {
      {"s3cret", "ERR args 'AUTH' 's3cret' and 's3cret'", "ERR args 'AUTH' '(password)' and '(password)'"},
      {"tab	bed", "ERR 'tab\\x09bed'", "ERR '(password)'"},
      {long_password, "ERR args 'AUTH' 'ppppp...", "ERR args 'AUTH' '(password)..."},
      {"s3cret", "nothing of it here", "nothing of it here"},
      {"s3cret", "cut short, not at it...", "cut short, not at it..."},
  };
  for (const Case& c : cases) {
    TStoreAddress address = ParseStoreAddress("redis://h");
    address.password = c.password;
    EXPECT_EQ(address.WithoutPassword(c.text), c.shown) << c.text;
  }
  EXPECT_EQ(ParseStoreAddress("redis://h").WithoutPassword("s3cret"), "s3cret");
}

// A user named without a password file would connect as the default user:
// refused in one line that says how to give the password.
TEST_F(StorePasswordTest, AUserWithoutAPasswordFileIsRefused) {
  ScopedEnvironment password("TOLVEXAP_STORE_PASSWORD_FILE", std::nullopt);
  for (const char* address : {"redis://counter@h:7000", "redis+unix://counter@/tmp/s"}) {
    try {
      StoreAddressFrom(std::string(address), std::nullopt);
      ADD_FAILURE() << address << " taken";
    } catch (const EStoreAddress& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find("names the user \"counter\" but no password file is given"), std::string::npos) << what;
      EXPECT_NE(what.find("--store-password-file"), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
    const std::string file = Write("pw", "secret\n");
    const TStoreAddress with_file = StoreAddressFrom(std::string(address), file);
    EXPECT_EQ(with_file.user, "counter");
    EXPECT_EQ(with_file.password, "secret");
  }
  EXPECT_FALSE(StoreAddressFrom(std::string("redis://h:7000"), std::nullopt).password.has_value());
}

}  // namespace
}  // namespace tolvexap
