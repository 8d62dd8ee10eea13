# consumer: the poll merge, which the tests drive end to end through a whole bus.
set(KIV_DEPS util runtime bus adapter consumer)
