// Opening a connection (connect()) and opening it again (reset()), waiting
// interruptibly. libpq's asynchronous connect (PQconnectStartParams and
// PQconnectPoll) has no time limit of its own: connect_timeout is applied by
// libpq's blocking PQconnectdb only, which gives each server address that
// long and then tries the next one. No function of libpq's interface lets
// an asynchronous connect give up one address and go on with the next, so
// with connect_timeout each host, and each address of a host name, is tried
// as a connection of its own, in libpq's order, with the same options
// otherwise; the next one is tried when one fails or its time passes, and
// the messages of all of them make the error, as PQconnectdb's would.
// Without connect_timeout libpq goes through the hosts by itself.
#include "connection/connection.h"
#include "connection/connection_int.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace pg {

// The options of a connection as libpq resolved them from the caller's
// keywords and string, the service file, the PG* environment variables and
// its defaults (PQconninfo), without the unset ones.
struct ConnectPlan {
  std::vector<std::string> keys, values;
  int timeout = 0;  // connect_timeout in seconds, with libpq's floor of 2; 0 for none
};

void free_plan(ConnectPlan* plan) noexcept { delete plan; }

namespace {

using Poll = PostgresPollingStatusType (*)(PGconn*);

// A gssencmode that libpq refuses: see resolve().
constexpr const char kUnresolved[] = "kestrune-resolve-only";

const std::string* option(const ConnectPlan& plan, const char* key) {
  for (size_t i = 0; i < plan.keys.size(); ++i) {
    if (plan.keys[i] == key) return &plan.values[i];
  }
  return nullptr;
}

// PQconnectdb's reading of connect_timeout.
int timeout_seconds(const std::string* text) {
  if (!text) return 0;
  const int seconds = std::atoi(text->c_str());
  if (seconds <= 0) return 0;
  return seconds < 2 ? 2 : seconds;
}

// The caller's options as libpq resolves them, without connecting:
// PQconnectStartParams fills in every option before it checks their values,
// and stops before any network traffic at the first invalid one. The
// options are taken in order, later ones overriding earlier ones, so an
// invalid gssencmode put first is overridden by the caller's own, if any
// (the probe then connects for real, and is closed at once). Called without
// the interpreter lock. False when out of memory.
bool resolve(const char* const* keys, const char* const* values, ConnectPlan& plan) {
  std::vector<const char*> k{"gssencmode"}, v{kUnresolved};
  for (int i = 0; keys[i]; ++i) {
    k.push_back(keys[i]);
    v.push_back(values[i]);
  }
  k.push_back(nullptr);
  v.push_back(nullptr);
  PGconn* probe = PQconnectStartParams(k.data(), v.data(), 1);
  if (!probe) return false;
  PQconninfoOption* options = PQconninfo(probe);
  PQfinish(probe);
  if (!options) return false;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->val || (!std::strcmp(o->keyword, "gssencmode") && !std::strcmp(o->val, kUnresolved))) continue;
    plan.keys.emplace_back(o->keyword);
    plan.values.emplace_back(o->val);
  }
  PQconninfoFree(options);
  plan.timeout = timeout_seconds(option(plan, "connect_timeout"));
  return true;
}

// One server of the host list: its elements of host, hostaddr and port.
struct Target {
  std::string host, hostaddr, port;
};

// A comma-separated list as libpq splits it (no quoting); none for "".
std::vector<std::string> split(const std::string* list) {
  std::vector<std::string> items;
  if (!list || list->empty()) return items;
  size_t start = 0;
  for (;;) {
    const size_t comma = list->find(',', start);
    items.push_back(list->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// The servers of the plan, as libpq pairs host, hostaddr and port up. False
// for lists libpq refuses (it then says why), and for a list with an empty
// element (libpq's default there) that a value of its own cannot express:
// an empty value sends libpq to the environment instead.
bool targets_of(const ConnectPlan& plan, std::vector<Target>& targets) {
  const std::vector<std::string> hosts = split(option(plan, "host"));
  const std::vector<std::string> addrs = split(option(plan, "hostaddr"));
  const std::vector<std::string> ports = split(option(plan, "port"));
  const size_t n = !addrs.empty() ? addrs.size() : !hosts.empty() ? hosts.size() : 1;
  if (!hosts.empty() && !addrs.empty() && hosts.size() != addrs.size()) return false;
  if (ports.size() > 1 && ports.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    Target t;
    if (!hosts.empty()) t.host = hosts[i];
    if (!addrs.empty()) t.hostaddr = addrs[i];
    if (!ports.empty()) t.port = ports.size() == 1 ? ports[0] : ports[i];
    if (n > 1 && ((t.host.empty() && t.hostaddr.empty()) || (!addrs.empty() && t.hostaddr.empty()) ||
                  (ports.size() > 1 && t.port.empty()))) {
      return false;
    }
    targets.push_back(std::move(t));
  }
  return true;
}

// The addresses of a host name, numeric, in the resolver's order (libpq's);
// none for an address, a socket directory, or a name that does not resolve
// (libpq then looks it up itself and reports the failure in its words).
// Blocks as libpq's own lookup does.
std::vector<std::string> addresses(const Target& t) {
  std::vector<std::string> found;
  if (!t.hostaddr.empty() || t.host.empty() || t.host[0] == '/' || t.host[0] == '@') return found;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(t.host.c_str(), nullptr, &hints, &list) != 0) return found;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      found.emplace_back(text);
    }
  }
  freeaddrinfo(list);
  return found;
}

// Starts one attempt: the plan's options with those of `t` (and of
// `address`, `session_attrs` when given) in place of the lists.
PGconn* start_attempt(const ConnectPlan& plan, const Target* t, const std::string* address,
                      const char* session_attrs) {
  std::vector<const char*> k, v;
  for (size_t i = 0; i < plan.keys.size(); ++i) {
    const std::string& key = plan.keys[i];
    if (t && (key == "host" || key == "hostaddr" || key == "port")) continue;
    if (session_attrs && key == "target_session_attrs") continue;
    k.push_back(key.c_str());
    v.push_back(plan.values[i].c_str());
  }
  auto set = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    k.push_back(key);
    v.push_back(value.c_str());
  };
  if (t) {
    set("host", t->host);
    set("hostaddr", address ? *address : t->hostaddr);
    set("port", t->port);
  }
  if (session_attrs) {
    k.push_back("target_session_attrs");
    v.push_back(session_attrs);
  }
  k.push_back(nullptr);
  v.push_back(nullptr);
  return PQconnectStartParams(k.data(), v.data(), 0);
}

// Drives a connection being made to its end. Returns 1 when done (PQstatus
// tells how), 0 after an interruption, -1 when `deadline` (0: none) passed.
int poll_until(Waiting& w, PGconn* cnx, Poll step, long long deadline) {
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  for (;;) {
    if (status == PGRES_POLLING_OK || status == PGRES_POLLING_FAILED) return 1;
    const int ready = w.wait(PQsocket(cnx), status == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
    if (ready < 0) return 0;
    if (ready == 0) return -1;
    status = step(cnx);
  }
}

// Ends the connection attempt in progress on `cnx` as failed, at once: the
// socket of each address libpq tries is shut down before libpq goes on with
// it, so that every address fails without waiting. libpq is left with
// CONNECTION_BAD, its socket closed and its options kept.
void abandon(PGconn* cnx, Poll step) noexcept {
  for (int i = 0; i < 256; ++i) {
    const ConnStatusType status = PQstatus(cnx);
    if (status == CONNECTION_BAD || status == CONNECTION_OK) return;
    const int fd = PQsocket(cnx);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    step(cnx);
  }
}

// Adds the account of one failed attempt, unless it only repeats the last
// one (options that libpq refuses are refused by every attempt alike).
void add_failure(std::string& message, std::string& last, PGconn* cnx, bool timed_out) {
  std::string text = cnx ? PQerrorMessage(cnx) : "";
  if (timed_out) text += "timeout expired\n";  // PQconnectdb's words
  if (text == last) return;
  message += text;
  last = std::move(text);
}

// The attempts of a plan with connect_timeout, in libpq's order: each
// target, each address of a host name; shuffled for load_balance_hosts=
// random (libpq 16); for target_session_attrs=prefer-standby, every one
// for a standby first and then every one for any server, as libpq does.
class Attempts {
 public:
  // `conn`, for reset(): each attempt becomes its handle in turn (the one
  // before is finished). Null for connect(): the connection is `cnx`.
  Attempts(const ConnectPlan& plan, connObject* conn) : plan_(plan), conn_(conn) {}

  // Runs them within `w`. `cnx` is the connection made, or the last
  // attempt (for reset(); connect() finishes it).
  Opened run(Waiting& w, PGconn*& cnx, std::string& message);

 private:
  // One attempt; 1 made, 0 interrupted, -1 failed or timed out.
  int attempt(Waiting& w, const Target* t, const std::string* address, const char* attrs, PGconn*& cnx,
              std::string& message);

  const ConnectPlan& plan_;
  connObject* conn_;
  std::string last_;
};

int Attempts::attempt(Waiting& w, const Target* t, const std::string* address, const char* attrs,
                      PGconn*& cnx, std::string& message) {
  PGconn* fresh = start_attempt(plan_, t, address, attrs);
  if (!fresh) throw std::bad_alloc();
  PGconn* previous = cnx;
  cnx = fresh;
  if (conn_) {
    // Threads that look at the connection under the interpreter lock alone
    // (cancel()) must not find the handle that is being finished.
    w.locked([&] { conn_->cnx = fresh; });
    if (PQsetNoticeReceiver(previous, nullptr, nullptr) == notice_callback()) {
      PQsetNoticeReceiver(fresh, notice_callback(), conn_);
    }
  }
  if (previous) PQfinish(previous);
  const int outcome = poll_until(w, fresh, PQconnectPoll, now_ms() + plan_.timeout * 1000LL);
  if (outcome == 0) return 0;
  if (outcome == 1 && PQstatus(fresh) == CONNECTION_OK) return 1;
  add_failure(message, last_, fresh, outcome < 0);
  if (outcome < 0) abandon(fresh, PQconnectPoll);
  return -1;
}

Opened Attempts::run(Waiting& w, PGconn*& cnx, std::string& message) {
  std::vector<Target> targets;
  const bool each = targets_of(plan_, targets);
  std::mt19937 random;
  const std::string* balance = option(plan_, "load_balance_hosts");
  const bool shuffle = each && balance && *balance == "random";
  if (shuffle) {
    // Seeded from the clock and the process: std::random_device may throw.
    random.seed(static_cast<std::mt19937::result_type>(now_ms()) ^
                static_cast<std::mt19937::result_type>(getpid()));
    std::shuffle(targets.begin(), targets.end(), random);
  }
  const std::string* attrs = option(plan_, "target_session_attrs");
  std::vector<const char*> passes{nullptr};
  if (attrs && *attrs == "prefer-standby") passes = {"standby", "any"};
  for (const char* pass : passes) {
    if (!each) {  // libpq goes through the list by itself
      const int outcome = attempt(w, nullptr, nullptr, pass, cnx, message);
      if (outcome >= 0) return outcome ? Opened::done : Opened::interrupted;
      continue;
    }
    for (const Target& t : targets) {
      std::vector<std::string> found = addresses(t);
      if (shuffle) std::shuffle(found.begin(), found.end(), random);
      const size_t n = std::max<size_t>(found.size(), 1);
      for (size_t i = 0; i < n; ++i) {
        const int outcome = attempt(w, &t, found.empty() ? nullptr : &found[i], pass, cnx, message);
        if (outcome >= 0) return outcome ? Opened::done : Opened::interrupted;
      }
    }
  }
  return Opened::failed;
}

}  // namespace

void raise_cannot_connect(PGconn* cnx, const std::string& message) {
  if (message.empty()) {
    raise_fixed(InternalError, "Cannot connect");
  } else {
    set_error_msg_and_state(InternalError, message.c_str(), cnx ? PQclientEncoding(cnx) : -1, nullptr);
  }
}

Opened open_connection(const char* const* keys, const char* const* values, PGconn*& cnx, ConnectPlan*& plan,
                       std::string& message) {
  cnx = nullptr;
  plan = nullptr;
  try {
    std::unique_ptr<ConnectPlan> resolved(new ConnectPlan);
    Opened opened;
    {
      Waiting w(nullptr);
      if (!resolve(keys, values, *resolved)) throw std::bad_alloc();
      if (resolved->timeout) {
        opened = Attempts(*resolved, nullptr).run(w, cnx, message);
      } else {
        cnx = PQconnectStartParams(keys, values, 1);
        if (!cnx) throw std::bad_alloc();
        const int outcome = poll_until(w, cnx, PQconnectPoll, 0);
        opened = outcome == 0 ? Opened::interrupted
                 : PQstatus(cnx) == CONNECTION_OK ? Opened::done
                                                  : Opened::failed;
        if (opened == Opened::failed) message = PQerrorMessage(cnx);
      }
      if (opened == Opened::done) PQsetnonblocking(cnx, 1);
    }
    if (opened == Opened::done && resolved->timeout) plan = resolved.release();
    return opened;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return Opened::interrupted;
  }
}

Opened reset_connection(ConnHold& hold, std::string& message) {
  connObject* conn = hold.conn();
  conn->copy_queued = 0;
  drop_cancel(conn);  // the session it was for is going
  Opened opened;
  try {
    Waiting w(&hold);
    if (conn->plan) {
      PGconn* cnx = conn->cnx;
      opened = Attempts(*conn->plan, conn).run(w, cnx, message);
      if (opened == Opened::interrupted) abandon(conn->cnx, PQconnectPoll);
    } else {
      PGconn* cnx = conn->cnx;
      int outcome = 1;
      if (PQresetStart(cnx)) outcome = poll_until(w, cnx, PQresetPoll, 0);
      opened = outcome == 0 ? Opened::interrupted
               : PQstatus(cnx) == CONNECTION_OK ? Opened::done
                                                : Opened::failed;
      if (opened == Opened::failed) message = PQerrorMessage(cnx);
      if (opened == Opened::interrupted) abandon(cnx, PQresetPoll);
    }
    if (opened == Opened::done) PQsetnonblocking(conn->cnx, 1);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return Opened::interrupted;
  }
  return opened;
}

}  // namespace pg
