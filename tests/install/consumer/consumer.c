/* Uses the C interface and the exported codec, with no service around: what
 * it prints shows that it compiled, linked and loaded the library. */
#include <pexor.pb-c.h>
#include <pexor_subscriber.h>

#include <stdio.h>

/* Linked to the same target as the C++ consumer, it must still be C11. */
_Static_assert(__STDC_VERSION__ == 201112L, "consumer.c is not compiled as C11");

int main(void)
{
    PEXOR__Scene scene;
    pexor__scene__init(&scene);
    scene.has_timestamp = 1;
    scene.timestamp = 42;
    uint8_t bytes[16];
    size_t length = pexor__scene__pack(&scene, bytes);
    PEXOR__Scene *decoded = pexor__scene__unpack(NULL, length, bytes);
    if (!decoded || decoded->timestamp != 42)
        return 1;
    pexor__scene__free_unpacked(decoded, NULL);

    pexor_subscriber *subscriber = NULL;
    int created = pexor_subscriber_create(&subscriber, NULL, NULL, NULL, 0);
    printf("c consumer: codec %zu bytes, create %d, headers of %d.%d.%d\n", length, created,
           PEXOR_SUBSCRIBER_VERSION_MAJOR, PEXOR_SUBSCRIBER_VERSION_MINOR, PEXOR_SUBSCRIBER_VERSION_PATCH);
    return 0;
}
