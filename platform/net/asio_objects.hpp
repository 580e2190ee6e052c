#pragma once
// The objects AsioAvahiNet makes. Internal to the layer: the service sees only
// the interfaces of net.hpp.

#include "platform/net/asio_avahi_net.hpp"
#include "platform/net/mdns_client.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>

#include <array>
#include <deque>
#include <set>

namespace orvane::platform::net {

// The TCP options of the parameters on a socket (before connect, or after accept).
std::error_code applyTcpOptions(asio::ip::tcp::socket& socket, const Parameters& parameters);

// Errors as the layer reports them: Asio's system errors become std::system_category
// errno values, so they compare equal to std::errc conditions and to each other.
std::error_code normalized(std::error_code error);

// A remote address as the layer shows it: IPv4-mapped IPv6 addresses unmapped.
HostPortEndpoint hostPort(const asio::ip::tcp::endpoint& endpoint);

class AsioConnection final : public Connection,
                             public MdnsClient::Observer,
                             public std::enable_shared_from_this<AsioConnection> {
public:
    // A connection to dial.
    AsioConnection(std::shared_ptr<MdnsClient> mdns, InterfaceClassifier classify, Endpoint to, Parameters parameters);
    // An accepted socket: state setup until started, then ready.
    AsioConnection(std::shared_ptr<MdnsClient> mdns, InterfaceClassifier classify, asio::ip::tcp::socket socket,
                   Endpoint remote);
    ~AsioConnection() override;

    Endpoint endpoint() const override { return endpoint_; }
    void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
    State state() const override { return state_; }
    void start() override;
    void cancel() override;
    std::vector<Interface> availableInterfaces() const override { return available_; }
    void send(Bytes content, SendCompletion completion) override;
    void sendPieces(std::vector<Bytes> pieces, SendCompletion completion) override;
    void receive(std::size_t minimumIncompleteLength, std::size_t maximumLength, ReceiveCompletion completion) override;

    void mdnsClientChanged(AvahiClient* client, AvahiClientState state, std::error_code error) override;

private:
    enum class Phase { idle, resolving, connecting, retrying, ready, failed, cancelled };
    struct PendingSend {
        std::vector<Bytes> pieces;  // written back to back by one gathering write
        SendCompletion done;
    };
    struct PendingReceive {
        std::size_t minimum;
        std::size_t maximum;
        ReceiveCompletion done;
    };

    void setState(State state);
    void post(std::function<void()> job);  // dropped at run time once cancelled
    void attempt();
    void resolve(const ServiceEndpoint& service);
    void resolvedAt(std::uint32_t ifindex, const AvahiAddress& address, std::uint16_t port);
    void connectTo(const asio::ip::tcp::endpoint& to, std::optional<Interface> device);
    void retryLater(std::error_code error);
    void becomeReady();
    void fail(std::error_code error);
    void freeResolvers();
    void pumpSends();
    void pumpReceives();
    static void resolverCallback(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol protocol,
                                 AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                                 const char* host, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                                 AvahiLookupResultFlags flags, void* userdata);

    asio::io_context& io_;
    std::shared_ptr<MdnsClient> mdns_;
    InterfaceClassifier classify_;
    Endpoint endpoint_;
    Parameters parameters_;
    const bool inbound_;

    Phase phase_ = Phase::idle;
    State state_;
    StateHandler stateHandler_;
    bool cancelled_ = false;
    std::uint64_t attempt_ = 0;  // completions of an older attempt are stale
    std::error_code failure_;

    asio::ip::tcp::socket socket_;
    asio::steady_timer retryTimer_;
    std::vector<AvahiServiceResolver*> resolvers_;
    std::error_code lastResolveError_;
    std::optional<Interface> boundDevice_;
    std::vector<Interface> available_;

    std::deque<PendingSend> sends_;
    bool writing_ = false;
    std::deque<PendingReceive> receives_;
    bool reading_ = false;
    bool endOfStream_ = false;
    Bytes partial_;
    std::vector<asio::const_buffer> writeBuffers_;  // the pieces of the send being written
    std::unique_ptr<std::array<std::uint8_t, 65536>> readBuffer_;
};

class AsioListener final : public Listener,
                           public MdnsClient::Observer,
                           public std::enable_shared_from_this<AsioListener> {
public:
    // Opens, binds and listens; throws std::system_error when no socket can be made.
    AsioListener(std::shared_ptr<MdnsClient> mdns, InterfaceClassifier classify, Parameters parameters);
    ~AsioListener() override;

    void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
    void setNewConnectionHandler(NewConnectionHandler handler) override { newConnectionHandler_ = std::move(handler); }
    void setService(std::string name, std::string type) override;
    std::optional<std::uint16_t> port() const override;
    State state() const override { return state_; }
    void start() override;
    void cancel() override;

    void mdnsClientChanged(AvahiClient* client, AvahiClientState state, std::error_code error) override;

private:
    void setState(State state);
    void acceptNext();
    void advertise(AvahiClient* client);
    bool addService(AvahiEntryGroup* group);
    void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state);
    void renameAfterCollision();
    void maybeReady();
    void fail(std::error_code error);
    void freeGroup();
    static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata);

    asio::io_context& io_;
    std::shared_ptr<MdnsClient> mdns_;
    InterfaceClassifier classify_;
    Parameters parameters_;
    asio::ip::tcp::acceptor acceptor_;

    std::optional<std::string> name_;  // the name to advertise; Avahi's alternative after a collision
    std::string type_;
    AvahiEntryGroup* group_ = nullptr;
    bool established_ = false;

    bool started_ = false;
    bool cancelled_ = false;
    bool failed_ = false;
    State state_;
    StateHandler stateHandler_;
    NewConnectionHandler newConnectionHandler_;
};

class AsioBrowser final : public Browser,
                          public MdnsClient::Observer,
                          public std::enable_shared_from_this<AsioBrowser> {
public:
    AsioBrowser(std::shared_ptr<MdnsClient> mdns, InterfaceClassifier classify, std::string serviceType,
                Parameters parameters);
    ~AsioBrowser() override;

    void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
    void setResultsHandler(ResultsHandler handler) override { resultsHandler_ = std::move(handler); }
    State state() const override { return state_; }
    void start() override;
    void cancel() override;

    void mdnsClientChanged(AvahiClient* client, AvahiClientState state, std::error_code error) override;

private:
    struct SeenOn {
        Interface itf;
        std::set<AvahiProtocol> protocols;
    };
    struct Entry {
        std::string name, type, domain;
        std::vector<SeenOn> interfaces;  // first-seen order
    };

    void setState(State state);
    void browse(AvahiClient* client);
    void added(AvahiIfIndex index, AvahiProtocol protocol, const char* name, const char* type, const char* domain);
    void removed(AvahiIfIndex index, AvahiProtocol protocol, const char* name, const char* type, const char* domain);
    void resultsChanged();
    std::vector<BrowseResult> results() const;
    void fail(std::error_code error);
    void freeBrowser();
    static void browserCallback(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
                                AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                AvahiLookupResultFlags flags, void* userdata);

    asio::io_context& io_;
    std::shared_ptr<MdnsClient> mdns_;
    InterfaceClassifier classify_;
    std::string serviceType_;
    Parameters parameters_;

    AvahiServiceBrowser* browser_ = nullptr;
    std::vector<Entry> entries_;  // first-seen order
    std::vector<BrowseResult> delivered_;
    bool deliveryPending_ = false;

    bool started_ = false;
    bool cancelled_ = false;
    bool failed_ = false;
    State state_;
    StateHandler stateHandler_;
    ResultsHandler resultsHandler_;
};

}  // namespace orvane::platform::net
