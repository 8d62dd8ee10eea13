set(KIV_DEPS util)
