#include "bus/adapter_factory.hpp"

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
        case AdapterConfig::Kind::Kiv: break;
    }
    return std::unexpected(AdapterError::fatal("the kiv point-to-point adapter is not available in this build"));
}

}  // namespace kiv
