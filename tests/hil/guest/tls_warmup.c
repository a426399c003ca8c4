/*
    Makes one HTTPS request with the same libcurl (GnuTLS) the product uses, before the product
    starts. In a qemu TCG guest the first TLS handshake after boot takes over a second, longer
    than the product's connect time-out for the firmware list; later ones are quick.
    Also proves name resolution, the CA store and the forwarding before the scenario runs.

    usage: quenrow-hil-tls-warmup URL     (exit 0 on an HTTP 200 answer)
*/
#include <curl/curl.h>
#include <stdio.h>
#include <time.h>

/* Called by libcurl on this thread for each piece of the body: counted, then dropped. */
static size_t discardBody (char* data, size_t size, size_t count, void* total)
{
    (void) data;
    *(size_t*) total += size * count;
    return size * count;
}

int main (int argc, char** argv)
{
    CURL* curl;
    CURLcode result;
    long status = 0;
    size_t bodySize = 0;
    double handshake = 0, total = 0;

    if (argc != 2)
    {
        fprintf (stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }

    curl_global_init (CURL_GLOBAL_DEFAULT);
    curl = curl_easy_init();

    if (curl == NULL)
        return 1;

    curl_easy_setopt (curl, CURLOPT_URL, argv[1]);
    curl_easy_setopt (curl, CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt (curl, CURLOPT_WRITEDATA, &bodySize);
    curl_easy_setopt (curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt (curl, CURLOPT_NOSIGNAL, 1L);

    result = curl_easy_perform (curl);
    curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo (curl, CURLINFO_APPCONNECT_TIME, &handshake);
    curl_easy_getinfo (curl, CURLINFO_TOTAL_TIME, &total);

    printf ("tls-warmup: %s: %s, HTTP %ld, %zu bytes, TLS ready after %.3f s, total %.3f s (%s)\n",
            argv[1], curl_easy_strerror (result), status, bodySize, handshake, total, curl_version());

    curl_easy_cleanup (curl);
    curl_global_cleanup();
    return result == CURLE_OK && status == 200 ? 0 : 1;
}
