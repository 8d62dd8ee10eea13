set(KIV_DEPS util identity capability)
