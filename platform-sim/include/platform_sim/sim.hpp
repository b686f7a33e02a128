#pragma once
namespace platform_sim {
int placeholder();
}
