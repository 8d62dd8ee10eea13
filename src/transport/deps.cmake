set(KIV_DEPS util runtime)
