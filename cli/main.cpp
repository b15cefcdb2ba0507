// SPDX-License-Identifier: MIT
// orvfetch: get, stat and list URLs from the command line.
int main()
{
    return 0;
}
