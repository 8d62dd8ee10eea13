set(KIV_DEPS)
