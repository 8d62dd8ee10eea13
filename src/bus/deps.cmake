set(KIV_DEPS util runtime event shard adapter consumer redis kiv)
