set(KIV_DEPS util runtime event transport bus)
