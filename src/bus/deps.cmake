set(KIV_DEPS util runtime shard adapter consumer redis)
