"""A setting of the asynchronous client that is its blocking client's own: read and set there."""

from typing import Any, Generic, Protocol, TypeVar, overload

from ..client import Client

Read = TypeVar("Read")
Given = TypeVar("Given")


class HoldsClient(Protocol):
    """An object with the blocking client it runs its calls on."""

    @property
    def blocking_client(self) -> Client: ...


class DelegatedSetting(Generic[Read, Given]):
    """``Client``'s property of the same name, on an object that holds a ``Client``.

    Reading gives what the blocking client's property gives (``Read``), setting takes what it
    takes (``Given``) and checks it there, so the rules and the texts of a refusal stay in one
    place; the docstring is the property's. The settings may be changed while a call runs: they
    apply from the next request, as on the blocking client.
    """

    def __init__(self) -> None:
        self._name = ""

    def __set_name__(self, owner: type, name: str) -> None:
        self._name = name
        self.__doc__ = getattr(Client, name).__doc__

    @overload
    def __get__(self, instance: None, owner: type) -> "DelegatedSetting[Read, Given]": ...

    @overload
    def __get__(self, instance: HoldsClient, owner: type) -> Read: ...

    def __get__(self, instance: HoldsClient | None, owner: type) -> Any:
        if instance is None:
            return self
        return getattr(instance.blocking_client, self._name)

    def __set__(self, instance: HoldsClient, value: Given) -> None:
        setattr(instance.blocking_client, self._name, value)
