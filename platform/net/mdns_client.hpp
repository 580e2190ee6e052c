#pragma once
// The one avahi-client connection of a factory, shared by its listeners, browsers
// and dialing connections. Each user observes the client's state to make or drop
// its Avahi objects.
//
// When the daemon goes away the client fails ("Daemon connection failed"), even
// with AVAHI_CLIENT_NO_FAIL, and no REMOVE events arrive: every observer hears the
// failure, frees its Avahi objects at once and reports `failed`. The failed client
// is retired (freed on a later job, never inside its own callback); the next user
// gets a fresh client, which waits in CONNECTING until a daemon is back.
//
// Everything runs on the io_context's thread. libavahi-client finds the daemon on
// the D-Bus system bus, at DBUS_SYSTEM_BUS_ADDRESS when that is set.

#include "platform/net/avahi_poll.hpp"

#include <avahi-client/client.h>

#include <memory>
#include <system_error>
#include <vector>

namespace asio {
class io_context;
}

namespace orvane::platform::net {

// Avahi's error numbers (AVAHI_ERR_*, negative) with avahi_strerror() as message.
const std::error_category& avahiCategory();
inline std::error_code avahiError(int code) { return {code, avahiCategory()}; }

class MdnsClient : public std::enable_shared_from_this<MdnsClient> {
public:
    class Observer {
    public:
        virtual ~Observer() = default;
        // The client changed state. On AVAHI_CLIENT_FAILURE the observer must free
        // every Avahi object it made on `client` before returning.
        virtual void mdnsClientChanged(AvahiClient* client, AvahiClientState state, std::error_code error) = 0;
    };

    explicit MdnsClient(asio::io_context& io);
    ~MdnsClient();  // frees the clients; call on the io_context's thread
    MdnsClient(const MdnsClient&) = delete;
    MdnsClient& operator=(const MdnsClient&) = delete;

    asio::io_context& io() const { return io_; }

    // The current client, made now when there is none (first use, or the last one
    // failed). Null when avahi-client cannot even be set up; `error` tells why.
    AvahiClient* acquire(std::error_code& error);
    // The state of the current client; AVAHI_CLIENT_FAILURE when there is none.
    AvahiClientState state() const { return client_ ? state_ : AVAHI_CLIENT_FAILURE; }
    static bool isConnected(AvahiClientState state) {
        return state == AVAHI_CLIENT_S_RUNNING || state == AVAHI_CLIENT_S_REGISTERING ||
               state == AVAHI_CLIENT_S_COLLISION;
    }

    // Observers are held weakly and told of changes of the current client only.
    void addObserver(std::weak_ptr<Observer> observer);
    void removeObserver(const Observer* observer);

private:
    static void clientCallback(AvahiClient* client, AvahiClientState state, void* userdata);
    void changed(AvahiClient* client, AvahiClientState state);
    void retire(AvahiClient* client);

    asio::io_context& io_;
    AsioAvahiPoll poll_;
    AvahiClient* client_ = nullptr;
    AvahiClientState state_ = AVAHI_CLIENT_CONNECTING;
    bool creating_ = false;
    std::vector<AvahiClient*> retired_;
    std::vector<std::weak_ptr<Observer>> observers_;
};

}  // namespace orvane::platform::net
