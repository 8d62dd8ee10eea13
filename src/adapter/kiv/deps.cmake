set(KIV_DEPS util runtime event adapter transport)
