/*
 * Turns the configured kind into an owning pointer to the Adapter base. Noop is constructed
 * directly, while Redis and Kiv go through a create() that can fail and hand back an error in
 * place of an adapter.
 */
#include "bus/adapter_factory.hpp"

#include "adapter/kiv/kiv_adapter.hpp"
#include "adapter/noop.hpp"
#include "adapter/redis/redis_adapter.hpp"

namespace kiv {

std::expected<std::unique_ptr<Adapter>, AdapterError> make_adapter(const AdapterConfig& config) {
    switch (config.kind()) {
        case AdapterConfig::Kind::Noop: return std::make_unique<NoopAdapter>();
        case AdapterConfig::Kind::Redis: {
            auto redis = RedisAdapter::create(*config.redis_config());
            if (!redis) return std::unexpected(std::move(redis.error()));
            return std::unique_ptr<Adapter>(std::move(*redis));
        }
        case AdapterConfig::Kind::Kiv: {
            const transport::KivAdapterConfig* kc = config.kiv_config();
            // EventBus::create calls this before config.validate(), so the missing section has to
            // become an error here, before kc is dereferenced.
            if (kc == nullptr) return std::unexpected(AdapterError::fatal("invalid config: missing kiv configuration"));
            auto kiv = transport::KivAdapter::create(*kc);
            if (!kiv) return std::unexpected(std::move(kiv.error()));
            return std::unique_ptr<Adapter>(std::move(*kiv));
        }
    }
    return std::unexpected(AdapterError::fatal("unknown adapter kind"));
}

}  // namespace kiv
